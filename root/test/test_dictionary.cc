// The plug-in's dictionary: loading the library is all it takes for ROOT to
// stream tree branches of the nested collections our file layouts hold.
#include "PluginTest.h"

#include <TClass.h>
#include <TFile.h>
#include <TTree.h>
#include <TVirtualCollectionProxy.h>

#include <memory>

using namespace Varnex;

namespace {

    class Dictionary : public Root::Test::InTempDir {};

    // The inner scope closes the file before it is opened again, so the comparison sees what was
    // streamed and not an object still in memory. A failed ASSERT leaves only this helper, and the
    // caller goes on with its next type.
    template <typename T>
    void round_trip(const char* branch, const T& value)
    {
        {
            std::unique_ptr<TFile> file(TFile::Open("dict.root", "RECREATE"));
            ASSERT_TRUE(file && !file->IsZombie());
            // Owned by the file.
            auto* tree = new TTree("t", "t");
            tree->SetDirectory(file.get());
            T copy = value;
            auto* ptr = &copy;
            ASSERT_NE(tree->Branch(branch, &ptr), nullptr) << branch;
            tree->Fill();
            file->Write();
        }
        std::unique_ptr<TFile> file(TFile::Open("dict.root", "READ"));
        auto* tree = file->Get<TTree>("t");
        ASSERT_NE(tree, nullptr);
        // Null makes ROOT allocate the object on reading, and this function then owns it. The
        // branch addresses are reset before the delete so that the tree keeps no pointer to freed
        // memory.
        T* back = nullptr;
        ASSERT_EQ(tree->SetBranchAddress(branch, &back), 0) << branch;
        ASSERT_GT(tree->GetEntry(0), 0) << branch;
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(*back, value) << branch;
        tree->ResetBranchAddresses();
        delete back;
    }

}  // namespace

TEST_F(Dictionary, DeclaresTheSixCollections)
{
    for (const char* name :
         {"vector<vector<int> >", "vector<vector<float> >", "vector<vector<double> >",
          "vector<int>", "vector<float>", "vector<double>"}) {
        TClass* cls = TClass::GetClass(name);
        ASSERT_NE(cls, nullptr) << name;
        // ROOT can return a TClass for a type that has no dictionary, so a non-null class is not
        // proof enough.
        EXPECT_TRUE(cls->HasDictionary()) << name;
        EXPECT_NE(cls->GetCollectionProxy(), nullptr) << name;
    }
}

TEST_F(Dictionary, StreamsNestedCollectionsThroughTrees)
{
    round_trip("vvi", std::vector<std::vector<int>>{{1, 2, 3}, {}, {-4}});
    round_trip("vvf", std::vector<std::vector<float>>{{0.5f}, {1.5f, -2.25f}});
    // 1e-300 lies below the range of float and would come back as 0 if the values were narrowed on
    // the way.
    round_trip("vvd", std::vector<std::vector<double>>{{}, {1e-300, 3.0}});
}
