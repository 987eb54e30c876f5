/*
 * Writes small ROOT files, reads them back through the two readers and compares the members they
 * fill with the numbers that went in. The usual path is small_content, changed where a case needs
 * it, then write_tamrel, then a TamrelTTrees built with the kinds to read, then next(), which has
 * to run before an event's lists are looked at. Errors about trees and branches are expected from
 * the constructor, errors about stepping too far from next(). The TamrelTFiles tests drive a list
 * of files through its next() and also check the log text, captured from stderr.
 */
#include "DamagedFile.h"
#include "PluginTest.h"
#include "TamrelTestData.h"

#include "VarnexRoot/TamrelTTrees.h"

#include <TError.h>
#include <TFile.h>
#include <TH1F.h>
#include <TTree.h>

#include <gmock/gmock.h>

#include <array>
#include <fstream>
#include <functional>
#include <limits>
#include <set>

#include <pthread.h>

using namespace Varnex;
using namespace Varnex::Root::Test;
using Root::TamrelTFiles;
using Root::TamrelTTrees;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests name their files without a directory and reuse names such as f.root, so the working
// directory must be one they can write to freely.
class TamrelReaders : public InTempDir {};

namespace {

    // The name must be one the dataset holds, because the result of get is dereferenced without a
    // check.
    std::vector<int> ints(const PointCloud::Dataset& ds, const char* name)
    {
        return ds.get(name)->elements<int>();
    }
    std::vector<double> doubles(const PointCloud::Dataset& ds, const char* name)
    {
        return ds.get(name)->elements<double>();
    }

    // Derives each field from the arguments so that a value read back points to its flash.
    // flash(7, 4, 2.0, {0, 31}) gives type 0, tmin 1.5, tmax 3.5, qtot 41, pe[0] 100 and pe[31]
    // 131.
    Flash flash(int event, int flash_id, double time, std::vector<int> fired)
    {
        Flash f;
        f.run = 5;
        f.event = event;
        f.flash_id = flash_id;
        f.type = flash_id % 2;
        f.time = time;
        f.tmin = time - 0.5;
        f.tmax = time + 1.5;
        f.qtot = 10 * flash_id + 1;
        // A channel outside 0-31 has no slot in pe and pe_err, so it is skipped here but stays in
        // the fired list. That is how a test hands the reader a channel that does not exist.
        for (int c : fired) {
            if (c >= 0 && c < 32) {
                f.pe[c] = 100 + c;
                f.pe_err[c] = c;
            }
        }
        // Moved only after the loop, which still reads the list.
        f.fired = std::move(fired);
        return f;
    }

}  // namespace

TEST_F(TamrelReaders, ClusterIdsAreRankedDenselyAndParentsFallBackToClusterIds)
{
    for (bool with_parent : {true, false}) {
        auto content = small_content();
        content.parent_cluster_id = with_parent;
        content.events[0].live[0].parent = 3;  // only visible when the branch is written
        // Each pass writes the same name again. The previous pass's reader is local to the loop
        // body, so it is gone by then.
        write_tamrel("f.root", content);
        TamrelTTrees trees("f.root", {"live"});
        trees.next();
        // The raw branch reads the same in both passes; only cluster_ids() switches to the parents
        // when that branch exists. The parent 3 given to the first blob therefore turns 7, 3, 7,
        // 12 into 3, 3, 7, 12.
        EXPECT_THAT(*trees.live.cluster_id_vec, ElementsAre(7, 3, 7, 12));
        if (with_parent) {
            EXPECT_THAT(trees.live.cluster_ids(), ElementsAre(3, 3, 7, 12));
            EXPECT_THAT(trees.cluster_id_index, ElementsAre(std::pair<const int, size_t>(3, 0),
                                                            std::pair<const int, size_t>(7, 1),
                                                            std::pair<const int, size_t>(12, 2)));
        }
        else {
            EXPECT_THAT(trees.live.cluster_ids(), ElementsAre(7, 3, 7, 12));
            // The distinct ids in ascending order are 3, 7 and 12, so their ranks are 0, 1 and 2.
            // The repeated 7 takes one rank, not two.
            EXPECT_THAT(trees.cluster_ids, ElementsAre(3, 7, 12));
            EXPECT_EQ(trees.cluster_id_index.at(12), 2u);
        }
    }
}

// Ids close together and ids far apart (negative, the extremes of int)
// alike give each distinct id its rank in ascending order.
TEST_F(TamrelReaders, ClusterIdsOfAnyRangeAreRankedInOrder)
{
    const int lowest = std::numeric_limits<int>::min(), highest = std::numeric_limits<int>::max();
    // The last case spans all of int: highest minus lowest does not fit in an int, so ranking by
    // an offset computed in int would overflow. In the first case -3, -2 and -1 get ranks 0, 1 and
    // 2.
    const std::vector<std::vector<int>> cases = {
        {-3, -1, -3, -2}, {40, -5, 40, highest}, {highest, lowest, 0, lowest}};
    for (const auto& ids : cases) {
        auto content = small_content();
        content.parent_cluster_id = false;
        // The loop below overwrites one blob per id, so the counts must agree or it would index
        // past the blobs.
        ASSERT_EQ(content.events[0].live.size(), ids.size());
        for (size_t k = 0; k < ids.size(); ++k) {
            content.events[0].live[k].cluster = ids[k];
        }
        write_tamrel("f.root", content);
        TamrelTTrees trees("f.root", {"live"});
        trees.next();
        // A std::set drops repeats and iterates in ascending order, so an id's position in it is
        // the expected rank. For the last case that is lowest 0, zero 1, highest 2.
        const std::set<int> want(ids.begin(), ids.end());
        EXPECT_EQ(trees.cluster_ids, want);
        size_t rank = 0;
        for (int id : want) {
            EXPECT_EQ(trees.cluster_id_index.at(id), rank++) << id;
        }
        // The lookups above would not notice surplus entries in the index; the size does.
        EXPECT_EQ(trees.cluster_id_index.size(), want.size());
    }
}

TEST_F(TamrelReaders, EntriesHeaderActivityAndBadChannels)
{
    auto content = small_content(2);
    // Three rows but two distinct channels: the rows of channel_of(2, 10) must be gathered under
    // one key, with both ranges kept in file order.
    content.bad = {{channel_of(2, 10), 2, 0, 99},
                   {channel_of(0, 5), 0, 3, 4},
                   {channel_of(2, 10), 2, 200, 300}};
    write_tamrel("f.root", content);
    TamrelTTrees trees("f.root", {"live"});
    EXPECT_EQ(trees.nentries(), 2);
    // The reader starts before the first entry. The entry count and the bad channel masks are
    // already there, filled by the constructor without a call to next().
    EXPECT_EQ(trees.entry(), -1);
    EXPECT_THAT(trees.bad.masks().at(channel_of(2, 10)),
                ElementsAre(std::make_pair(0, 99), std::make_pair(200, 300)));
    EXPECT_EQ(trees.bad.masks().size(), 2u);

    for (int entry = 0; entry < 2; ++entry) {
        trees.next();
        EXPECT_EQ(trees.entry(), entry);
        EXPECT_EQ(trees.header.eventNo, 7 + entry);
        EXPECT_EQ(trees.header.runNo, 5);
        EXPECT_EQ(trees.header.nrebin, 4);
        EXPECT_DOUBLE_EQ(trees.header.triggerTime, 1234.5);
        EXPECT_EQ(trees.nslices_data(), 3);
        EXPECT_EQ(trees.nslices_span(), 9);
        EXPECT_THAT(trees.activity.raw_charge->at(1), ElementsAre(105, 205, 305));
        EXPECT_TRUE(trees.is_live());
        // Comparing addresses shows that blobs() refers to the same object as blob("live"), not to
        // a copy of it.
        EXPECT_EQ(&trees.blobs(), &trees.blob("live"));
    }
    // Entries count from 0, so the third call asks for entry 2 of 2. Here the end is an exception,
    // whereas TamrelTFiles::next() reports it by returning false.
    try {
        trees.next();
        FAIL() << "stepped past the end";
    }
    catch (const IndexError& err) {
        EXPECT_EQ(errmsg_of(err), "attempt to get entry 2 past end of TTree with 2");
    }
}

// The dead-channel tree is optional: a file without it has no dead channels.
// One that is there but cannot be read must not pass for an absent one, or
// the file's dead channels would be dropped without a word.
TEST_F(TamrelReaders, AnAbsentBadChannelTreeGivesNoneAnUnreadableOneIsAnError)
{
    auto content = small_content();
    content.bad = {{channel_of(2, 10), 2, 0, 99}, {channel_of(0, 5), 0, 3, 4}};
    content.write_bad = false;
    write_tamrel("absent.root", content);
    EXPECT_TRUE(TamrelTTrees("absent.root", {"live"}).bad.masks().empty());

    // write_bad is still false here, so the name T_bad_ch is free for the histogram added next.
    write_tamrel("histogram.root", content);
    {
        // The block closes the file before any reader opens it.
        std::unique_ptr<TFile> file(TFile::Open("histogram.root", "UPDATE"));
        // ROOT attaches a new histogram to the current directory, here the file just opened. Being
        // declared after the file, it is destroyed first and detaches itself; in the other order
        // the file would delete an object on the stack.
        TH1F hist("T_bad_ch", "not a tree", 4, 0, 4);
        file->WriteTObject(&hist);
    }
    content.write_bad = true;
    write_tamrel("damaged.root", content);
    // Reading the intact file first shows that it holds both channels, so the error expected later
    // comes from damage_record alone.
    ASSERT_EQ(TamrelTTrees("damaged.root", {"live"}).bad.masks().size(), 2u);
    damage_record("damaged.root", "T_bad_ch");

    const std::pair<const char*, const char*> cases[] = {
        {"damaged.root", "ROOT file \"damaged.root\" is damaged: its object \"T_bad_ch\" cannot be "
                         "read"},
        {"histogram.root", "ROOT file \"histogram.root\": \"T_bad_ch\" is a TH1F, not a TTree"}};
    // ADD_FAILURE rather than FAIL in the loop, because FAIL returns from the test and the second
    // file would go untried.
    for (const auto& [fname, message] : cases) {
        try {
            TamrelTTrees trees(fname, {"live"});
            ADD_FAILURE() << fname << " was read with " << trees.bad.masks().size()
                          << " dead channels";
        }
        catch (const IOError& err) {
            EXPECT_EQ(errmsg_of(err), message);
        }
    }
}

TEST_F(TamrelReaders, KindsDecideWhichTreesAreRequired)
{
    write_tamrel("live-only.root", small_content());  // no TDC, T_flash, T_match
    EXPECT_NO_THROW(TamrelTTrees("live-only.root", {"live"}));
    struct Case {
        std::vector<std::string> kinds;
        const char* tree;
    };
    // With "live" and "light", T_match is missing as well, yet the message must name T_flash, so
    // the order in which the reader looks up its trees is part of what is checked.
    for (const auto& c : {Case{{"dead"}, "TDC"}, Case{{"live", "light"}, "T_flash"}}) {
        try {
            TamrelTTrees("live-only.root", c.kinds);
            FAIL() << c.tree << " was not required";
        }
        catch (const IOError& err) {
            EXPECT_EQ(errmsg_of(err),
                      std::string("failed to get TTree ") + c.tree + " from live-only.root");
        }
    }
    auto content = small_content();
    content.write_dead = true;
    content.events[0].dead = {DeadBlob{}};
    content.events[0].dead[0].cluster = 44;
    write_tamrel("dead.root", content);
    TamrelTTrees dead("dead.root", {"dead"});
    dead.next();
    // With the kind "dead" alone, blobs() stands for the dead blobs, and cluster_ids is gathered
    // from them, not from the live ones in the same file.
    EXPECT_FALSE(dead.is_live());
    EXPECT_THAT(dead.blobs().cluster_ids(), ElementsAre(44));
    EXPECT_THAT(dead.cluster_ids, ElementsAre(44));
}

// The cluster source rereads each event for its blobs' clusters alone: the
// kind "clusters" reads the header, the time-slice ids and the cluster ids
// as a whole read does, entry after entry, and leaves the rest unread.
TEST_F(TamrelReaders, TheClustersKindReadsWhatGroupingBlobsNeedsAlone)
{
    auto content = small_content(2);
    content.write_dead = true;
    for (auto& ev : content.events) {
        ev.dead = {DeadBlob{}, DeadBlob{}};
        ev.dead[0].cluster = 44;
        // The events are numbered 7 and 8, so this gives 47 in the first entry and 48 in the
        // second. A reader that kept the first entry's ids would be caught.
        ev.dead[1].cluster = 40 + ev.event;
        ev.dead[0].tslices = ev.dead[1].tslices = {2, 3};
        ev.dead[0].wind = ev.dead[1].wind = mid_wires();
    }
    // Both ids are changed, so the second entry differs from the first whichever of the two
    // branches the reader uses.
    content.events[1].live[2].cluster = content.events[1].live[2].parent = 15;
    write_tamrel("f.root", content);
    for (const char* kind : {"live", "dead"}) {
        // Two readers are open on the same file and step together; the comparisons below only make
        // sense while both stand at the same entry.
        TamrelTTrees whole("f.root", {kind});
        TamrelTTrees ids("f.root", {kind, "clusters"});
        for (int entry = 0; entry < 2; ++entry) {
            whole.next();
            ids.next();
            SCOPED_TRACE(std::string(kind) + " entry " + std::to_string(entry));
            EXPECT_EQ(ids.header.eventNo, whole.header.eventNo);
            EXPECT_EQ(ids.header.runNo, whole.header.runNo);
            EXPECT_EQ(ids.nslices_data(), whole.nslices_data());
            EXPECT_EQ(ids.blobs().cluster_ids(), whole.blobs().cluster_ids());
            EXPECT_EQ(ids.cluster_id_index, whole.cluster_id_index);
            // That the whole read has charges proves the lists left empty below are empty because
            // of the kind, not because the file has none.
            EXPECT_FALSE(whole.activity.raw_charge->empty());
            EXPECT_TRUE(ids.activity.raw_charge->empty());
            EXPECT_TRUE(ids.activity.timesliceChannel->empty());
            EXPECT_TRUE(ids.blobs().wire_index_u_vec->empty());
            EXPECT_TRUE(ids.blobs().flag_w_vec->empty());
        }
        // After the loop the readers stand at the second entry: live clusters 7, 3, 15, 12 and
        // dead clusters 44, 48. Fixed numbers are needed here, as two readers that are wrong alike
        // would still agree with each other.
        if (std::string(kind) == "live") {
            EXPECT_THAT(whole.cluster_ids, ElementsAre(3, 7, 12, 15));
        }
        else {
            EXPECT_THAT(whole.cluster_ids, ElementsAre(44, 48));
        }
    }
}

// Every reader of a file holds an event's lists while it reads: what is
// used of the wire lists is their span, and release_entry gives back all of
// the lists' room, not only their elements.
TEST_F(TamrelReaders, WireListsBecomeSpansAndReleasedListsKeepNoRoom)
{
    auto content = small_content();
    // A blob with no wires in this list must still get a span, {0, 0}, so that spans stay matched
    // to blobs by position.
    content.events[0].live[1].wind[2] = {};
    // Out of order and with a gap. The span runs from the smallest wire to one past the largest,
    // {9, 13}, so it also covers wire 11, which is not listed.
    content.events[0].live[3].wind[0] = {12, 9, 10};
    write_tamrel("f.root", content);
    TamrelTTrees trees("f.root", {"live"});
    trees.next();
    using Span = std::pair<int, int>;
    const auto& spans = trees.live.wire_span;
    EXPECT_THAT(spans[0],
                ElementsAre(Span{1199, 1202}, Span{1202, 1205}, Span{1199, 1202}, Span{9, 13}));
    EXPECT_THAT(spans[2],
                ElementsAre(Span{1727, 1730}, Span{0, 0}, Span{1727, 1730}, Span{1727, 1730}));
    // The wire lists are given up as soon as their spans are taken, during next() and before
    // release_entry is called.
    EXPECT_EQ(trees.live.wire_index_u_vec->capacity(), 0u);

    trees.release_entry();
    const auto& act = trees.activity;
    const auto& live = trees.live;
    // Capacity is checked because clear() empties a vector but keeps its memory. The vectors
    // themselves must still exist after the release, since they are reached through their pointers
    // here.
    for (size_t room :
         {act.timesliceId->capacity(), act.timesliceChannel->capacity(), act.raw_charge->capacity(),
          act.raw_charge_err->capacity(), live.cluster_id_vec->capacity(),
          live.flag_u_vec->capacity(), live.q_vec->capacity(), live.time_slice_vec->capacity(),
          live.parent_cluster_id_vec->capacity(), spans[0].capacity(), spans[1].capacity(),
          spans[2].capacity()}) {
        EXPECT_EQ(room, 0u);
    }
    // The header is not part of what is released, so the event number remains readable.
    EXPECT_EQ(trees.header.eventNo, 7);
}

// The spans are taken straight from an entry's stored bytes only when they
// are laid out as ROOT stores a whole vector of vectors of ints and hold
// exactly what they count; anything else is left to ROOT's own read.
TEST(TamrelStoredSpans, AreTakenOnlyFromBytesLaidOutAsRootStoresThem)
{
    using Bytes = std::vector<unsigned char>;
    // Appends the low `width` bytes of v, most significant first: 9 with width 2 becomes 00 09.
    auto be = [](Bytes& out, std::uint32_t v, int width) {
        for (int k = width - 1; k >= 0; --k) {
            out.push_back(static_cast<unsigned char>(v >> (8 * k)));
        }
    };
    // Byte count (flag, then what follows), version, lists and their ints.
    auto stored = [&](std::uint32_t flag, std::uint32_t version,
                      const std::vector<std::vector<std::uint32_t>>& lists, int extra = 0) {
        // The body is built first because the count written in front of it needs its length.
        Bytes body;
        be(body, version, 2);
        be(body, static_cast<std::uint32_t>(lists.size()), 4);
        for (const auto& list : lists) {
            be(body, static_cast<std::uint32_t>(list.size()), 4);
            for (auto v : list) {
                be(body, v, 4);
            }
        }
        // The extra zero bytes are added before the count is taken, so the count includes them.
        // The case then fails because bytes remain after the last list, not because the count is
        // off.
        body.resize(body.size() + extra);
        Bytes out;
        // The count covers what follows it, not its own four bytes. For {{5}} that is 2 + 4 + 4 +
        // 4 = 14, which with the flag gives 0x4000000E.
        be(out, flag | static_cast<std::uint32_t>(body.size()), 4);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    constexpr std::uint32_t flag = 0x40000000;
    const std::uint32_t top = std::numeric_limits<int>::max();
    Bytes truncated = stored(flag, 9, {{5, 3}});
    // Removes the last int but leaves the count alone: it still says 18 bytes where 14 are left.
    truncated.resize(truncated.size() - 4);
    Bytes overcounted = stored(flag, 9, {{5}});
    // Four bytes of count, two of version and four for the number of lists put the first list's
    // length at bytes 10 to 13, and the low byte comes last.
    overcounted[13] = 2;  // the list's length, two ints where one is stored
    struct Case {
        const char* what;
        Bytes bytes;
        bool taken;
    } cases[] = {
        {"as stored", stored(flag, 9, {{5, 3, 4}, {}, {7}, {top - 1, top}}), true},
        {"no lists", stored(flag, 9, {}), true},
        {"no byte count", stored(0, 9, {{5}}), false},
        {"member-wise", stored(flag, 0x4000 | 9, {{5}}), false},
        {"bytes left over", stored(flag, 9, {{5}}, 4), false},
        {"cut short", truncated, false},
        {"a list longer than its bytes", overcounted, false},
    };
    for (const auto& c : cases) {
        // A new object per case, so that spans taken in one case cannot be mistaken for those of
        // the next.
        TamrelTTrees::TC blobs;
        // The entry is a pair of pointers into c.bytes, not a copy, so the bytes have to outlive
        // the call.
        const Root::EntryBytes entry{c.bytes.data(), c.bytes.data() + c.bytes.size()};
        EXPECT_EQ(blobs.take_stored_spans(1, entry), c.taken) << c.what;
        // A refusal must leave no spans behind, not even those of lists that were readable before
        // the bad one, because ROOT's own read takes over from there.
        if (!c.taken) {
            EXPECT_TRUE(blobs.wire_span[1].empty()) << c.what;
        }
    }
    TamrelTTrees::TC blobs;
    const Bytes bytes = stored(flag, 9, {{5, 3, 4}, {}, {7}, {top - 1, top}});
    ASSERT_TRUE(blobs.take_stored_spans(0, {bytes.data(), bytes.data() + bytes.size()}));
    using Span = std::pair<int, int>;
    // {5, 3, 4} gives {3, 6} and the empty list {0, 0}. For the last list one past the largest
    // value would overflow int, so the end stays at the largest int.
    EXPECT_THAT(blobs.wire_span[0],
                ElementsAre(Span{3, 6}, Span{0, 0}, Span{7, 8}, Span{int(top) - 1, int(top)}));
}

TEST_F(TamrelReaders, AMissingBranchMakesTheFileUnusable)
{
    {
        std::unique_ptr<TFile> file(TFile::Open("nobranch.root", "RECREATE"));
        // Makes the file the current directory, so that the new trees attach to it, and restores
        // the previous one when the block ends.
        TDirectory::TContext ctx(file.get());
        auto* trun = new TTree("Trun", "Trun");  // owned by the file
        int run = 0;
        trun->Branch("runNo", &run, "runNo/I");
        trun->Fill();
        // An empty TC is enough: the tree has to exist so that the failure is about a branch of
        // Trun and not about a missing tree.
        new TTree("TC", "TC");
        file->Write();
    }
    try {
        TamrelTTrees("nobranch.root", {"live"});
        FAIL();
    }
    catch (const IOError& err) {
        EXPECT_THAT(errmsg_of(err), HasSubstr("no branch triggerTime in TTree Trun"));
    }
}

namespace {

    // A branch of the tree made again, of another type: the tree is
    // written anew without it, and make adds the new branch and fills it
    // for every entry.
    void retype(const std::string& fname, const char* tree_name, const char* branch,
                const std::function<void(TTree&)>& make)
    {
        std::unique_ptr<TFile> file(TFile::Open(fname.c_str(), "UPDATE"));
        auto* tree = file->Get<TTree>(tree_name);  // owned by the file
        // CloneTree leaves out disabled branches, which is what frees the name for the new one.
        tree->SetBranchStatus(branch, false);
        TDirectory::TContext ctx(file.get());
        // The file must already be the current directory here, or the clone would be attached
        // elsewhere. -1 copies all entries.
        TTree* copy = tree->CloneTree(-1, "");  // owned by the file
        make(*copy);
        // The new branch still points at a local variable of make, which is gone once make
        // returns, so the address is dropped before the tree is used further.
        copy->ResetBranchAddresses();
        // In place of the one cycle of the original.
        copy->Write("", TObject::kOverwrite);
    }

    // The branch name of every leaf list below is given by its case.
    template <class T>
    std::function<void(TTree&)> branch_of(const char* name, T value, const char* leaves = nullptr)
    {
        return [=](TTree& tree) {
            // The captured value is const inside the lambda, while ROOT needs the address of a
            // variable it may write to, hence a copy.
            T slot = value;
            // Numbers and arrays are described by a leaf list; vectors go without one, and ROOT
            // takes their class from the type of the variable.
            TBranch* branch = leaves ? tree.Branch(name, &slot, leaves) : tree.Branch(name, &slot);
            // Only the new branch is filled, once per existing entry. Filling the tree instead
            // would add entries to the other branches too.
            for (Long64_t entry = 0; entry < tree.GetEntries(); ++entry) {
                branch->Fill();
            }
        };
    }

}  // namespace

// ROOT binds a branch of another type with an error line of its own, or
// reads it wrongly, or (an array longer than the layout's) past the end of
// the reader's field: the reader refuses it first, naming both types.
TEST_F(TamrelReaders, ABranchOfAnotherTypeIsRefusedNamingBothTypes)
{
    // `held` and `wanted` are the type names as the message must spell them, array lengths
    // included.
    struct Case {
        const char* tree;
        const char* branch;
        std::function<void(TTree&)> make;
        const char* held;
        const char* wanted;
    };
    using dvec = std::vector<double>;
    using fvec = std::vector<float>;
    using ivec = std::vector<int>;
    using svec = std::vector<short>;
    const Case cases[] = {
        {"Trun", "runNo", branch_of<Long64_t>("runNo", 5, "runNo/L"), "long long", "int"},
        {"Trun", "triggerTime", branch_of<float>("triggerTime", 1, "triggerTime/F"), "float",
         "double"},
        {"Trun", "eventNo", branch_of("eventNo", ivec{7}), "vector<int>", "int"},
        {"Trun", "nrebin", branch_of<std::array<int, 2>>("nrebin", {4, 4}, "nrebin[2]/I"), "int[2]",
         "int"},
        {"Trun", "timesliceId", branch_of("timesliceId", svec{2, 5}), "vector<short>",
         "vector<int>"},
        {"Trun", "raw_charge", branch_of("raw_charge", ivec{1}), "vector<int>",
         "vector<vector<int> >"},
        {"TC", "q", branch_of("q", fvec{10, 20}), "vector<float>", "vector<double>"},
        {"TC", "cluster_id", branch_of("cluster_id", dvec{7}), "vector<double>", "vector<int>"},
        {"TDC", "time_slice", branch_of("time_slice", ivec{}), "vector<int>",
         "vector<vector<int> >"},
        {"T_bad_ch", "chid", branch_of<short>("chid", 3, "chid/S"), "short", "int"},
        {"T_flash", "PE", branch_of<std::array<double, 64>>("PE", {}, "PE[64]/D"), "double[64]",
         "double[32]"},
        {"T_flash", "PE_err", branch_of<std::array<float, 32>>("PE_err", {}, "PE_err[32]/F"),
         "float[32]", "double[32]"},
        {"T_flash", "fired_channels", branch_of("fired_channels", svec{1}), "vector<short>",
         "vector<int>"},
        {"T_match", "flash_id", branch_of<Long64_t>("flash_id", 0, "flash_id/L"), "long long",
         "int"},
    };
    auto content = small_content();
    content.write_dead = content.write_light = true;
    // One flash and one match give the optical trees an entry each, so the branches made again
    // there have something to fill.
    content.flashes = {flash(7, 0, 1.0, {3})};
    content.matches = {{5, 0, 7, 3, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tree) + " " + c.branch);
        write_tamrel("f.root", content);
        // Opening the unchanged file first shows that the refusal below is due to the changed
        // branch. These kinds are enough for the TC rows as well, so TC's branches are checked
        // even when "live" is not asked for.
        ASSERT_NO_THROW(TamrelTTrees("f.root", {"dead", "light"}));
        retype("f.root", c.tree, c.branch, c.make);
        testing::internal::CaptureStderr();
        try {
            TamrelTTrees("f.root", {"dead", "light"});
            ADD_FAILURE() << "read";
        }
        catch (const IOError& err) {
            EXPECT_EQ(errmsg_of(err), std::string("branch ") + c.branch + " of TTree " + c.tree +
                                          " in f.root holds " + c.held + ", expected " + c.wanted);
        }
        // ROOT starts its own error lines with "Error in <". Finding none shows that the reader
        // compared the types before ROOT tried to bind the branch.
        const std::string err_text = testing::internal::GetCapturedStderr();
        EXPECT_THAT(err_text, Not(HasSubstr("Error in <"))) << err_text;
    }
}

TEST_F(TamrelReaders, OpticalDataOfTheEventOnly)
{
    auto content = small_content();
    content.write_light = true;
    content.flashes = {flash(99, 0, 1.0, {1, 2}),   // another event
                       flash(7, 4, 2.0, {0, 31}),   // index 0
                       flash(7, 6, 3.0, {40, 5})};  // index 1, channel 40 does not exist
    // The last three numbers are event, cluster and flash_id. The first row ties cluster 7 to
    // flash 6; -1 means no flash; the row of event 99 is ignored; 77 is unknown and is only warned
    // about.
    content.matches = {{5, 0, 7, 7, 6},
                       {5, 0, 7, 3, -1},
                       {5, 0, 99, 12, 4},
                       {5, 0, 7, 12, 77},
                       {5, 0, 7, 12, 4}};  // the last match of 12 wins
    write_tamrel("f.root", content);
    TamrelTTrees trees("f.root", {"live", "light"});
    ::testing::internal::CaptureStderr();
    // The warnings are raised while the event is read, so the capture encloses this call alone.
    trees.next();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("optical channel 40 is outside 0-31"));
    EXPECT_THAT(log, HasSubstr("matches flash 77, which is not a flash of this event"));

    const auto& fl = trees.optical.at("flash");
    EXPECT_THAT(fl.keys(), ElementsAre("time", "tmin", "tmax", "value", "ident", "type"));
    // The flash of event 99 is dropped, and the two left take rows 0 and 1 in file order.
    EXPECT_THAT(ints(fl, "ident"), ElementsAre(4, 6));
    // Times come out multiplied by 1000 while charges do not: 2.0 becomes 2000, and tmax 2.0 + 1.5
    // becomes 3500, but the value of flash 4 stays 10 * 4 + 1 = 41.
    EXPECT_THAT(doubles(fl, "time"), ElementsAre(2000.0, 3000.0));
    EXPECT_THAT(doubles(fl, "tmax"), ElementsAre(3500.0, 4500.0));
    EXPECT_THAT(doubles(fl, "value"), ElementsAre(41.0, 61.0));
    EXPECT_THAT(ints(fl, "type"), ElementsAre(0, 0));

    const auto& light = trees.optical.at("light");
    EXPECT_THAT(light.keys(), ElementsAre("ident", "time", "value", "error"));
    // One row per fired channel, flash by flash in the order of the fired lists, not sorted.
    // Channel 40 gets no row, so flash 6 contributes channel 5 alone.
    EXPECT_THAT(doubles(light, "ident"), ElementsAre(0, 31, 5));
    EXPECT_THAT(doubles(light, "time"), ElementsAre(2000.0, 2000.0, 3000.0));
    EXPECT_THAT(doubles(light, "value"), ElementsAre(100, 131, 105));
    EXPECT_THAT(doubles(light, "error"), ElementsAre(0, 31, 5));
    const auto& fll = trees.optical.at("flashlight");
    // The two columns pair row numbers: light rows 0 and 1 belong to flash row 0, and light row 2
    // to flash row 1.
    EXPECT_THAT(ints(fll, "flash"), ElementsAre(0, 0, 1));
    EXPECT_THAT(ints(fll, "light"), ElementsAre(0, 1, 2));

    // The map holds the row in the flash dataset, not the flash_id: cluster 7 matched flash 6,
    // which is row 1, and cluster 12 ends at flash 4, which is row 0.
    EXPECT_EQ(trees.cluster_flash.at(7), 1u);
    EXPECT_EQ(trees.cluster_flash.at(3), TamrelTTrees::none);
    EXPECT_EQ(trees.cluster_flash.at(12), 0u);
}

TEST_F(TamrelReaders, FilesInOrderSkippingWhatHoldsNothing)
{
    write_tamrel("a.root", small_content(1));
    auto empty_entry = small_content(2);
    empty_entry.events[0].rows.clear();
    // A number of its own tells this event from the 7 of a.root, so the result also shows the
    // order of the files.
    empty_entry.events[1].event = 42;
    write_tamrel("b.root", empty_entry);
    write_tamrel("none.root", TamrelContent{});
    std::ofstream("junk.root") << "not a ROOT file";

    // The first call skips missing.root and the empty entry of b.root and stops at event 42; the
    // second skips junk.root and none.root and stops at event 7. Hence call=0 and call=1 in the
    // messages below.
    TamrelTFiles files({"missing.root", "b.root", "junk.root", "none.root", "a.root"}, {"live"},
                       Log::logger("test"));
    const auto old = gErrorIgnoreLevel;
    // Silences ROOT's own complaints about the bad files. The setting is global, so the old level
    // is put back before the test ends.
    gErrorIgnoreLevel = kFatal;
    ::testing::internal::CaptureStderr();
    std::vector<int> events;
    while (files.next()) {
        events.push_back(files.trees->header.eventNo);
    }
    // Asking again after the end gives false once more, not an error, because entries were found
    // earlier.
    EXPECT_FALSE(files.next());
    const std::string log = ::testing::internal::GetCapturedStderr();
    gErrorIgnoreLevel = old;
    EXPECT_THAT(events, ElementsAre(42, 7));
    // Each skip says why.
    EXPECT_THAT(log, HasSubstr("skipping missing.root, call=0: failed to open missing.root: no "
                               "such file"));
    EXPECT_THAT(log, HasSubstr("no slices in entry 0 of b.root, skipping, call=0"));
    EXPECT_THAT(log, HasSubstr("skipping junk.root, call=1: failed to open junk.root: not a "
                               "readable ROOT file"));
    EXPECT_THAT(log, HasSubstr("no entries none.root, skipping, call=1"));
}

// Input that gives nothing at all is an error, never an empty success.
TEST_F(TamrelReaders, InputWithNoEntryAtAllIsAnIOErrorNamingTheFiles)
{
    {
        std::unique_ptr<TFile> file(TFile::Open("notrun.root", "RECREATE"));
        TDirectory::TContext ctx(file.get());
        new TTree("TC", "TC");  // owned by the file
        file->Write();
    }
    write_tamrel("none.root", TamrelContent{});
    // Each file fails in its own way: no Trun tree, no entries, no file. None of them stops the
    // walk, and the error comes only after the last.
    TamrelTFiles files({"notrun.root", "none.root", "missing.root"}, {"live"}, Log::logger("test"));
    const auto old = gErrorIgnoreLevel;
    gErrorIgnoreLevel = kFatal;
    ::testing::internal::CaptureStderr();
    try {
        files.next();
        ADD_FAILURE() << "no error";
    }
    catch (const IOError& err) {
        EXPECT_EQ(errmsg_of(err), "no entry with time slices in the input file(s) notrun.root, "
                                  "none.root, missing.root");
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    gErrorIgnoreLevel = old;
    EXPECT_THAT(log, HasSubstr("skipping notrun.root, call=0: failed to get TTree Trun from "
                               "notrun.root"));
}

namespace {

    // A pthread start routine takes a single pointer, so the files to walk and the count to bring
    // back travel together.
    struct Walk {
        TamrelTFiles* files;
        int found{0};
    };

    void* walk(void* arg)
    {
        auto* w = static_cast<Walk*>(arg);
        while (w->files->next()) {
            ++w->found;
        }
        return nullptr;
    }

}  // namespace

// Thousands of useless files and entries in a row, walked on a small stack:
// stepping over them must not nest a call per file or entry.
TEST_F(TamrelReaders, LongRunsOfNothingDoNotGrowTheStack)
{
    auto content = small_content(1);
    Event empty = content.events[0];
    empty.rows.clear();
    // The 20000 empty events go in front, so the one event with slices is reached only after
    // stepping over all of them.
    content.events.insert(content.events.begin(), 20000, empty);
    write_tamrel("many-empty.root", content);
    std::vector<std::string> names(3000, "missing.root");
    names.push_back("many-empty.root");

    auto log = Log::logger("test-quiet");
    // Each skip would otherwise be logged, thousands of lines in all.
    log->set_level(spdlog::level::off);
    TamrelTFiles files(names, {"live"}, log);
    const auto old = gErrorIgnoreLevel;
    gErrorIgnoreLevel = kFatal;
    // Both w and files are used by the other thread, so they must stay alive until pthread_join
    // has returned.
    Walk w{&files};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 3000 files and 20000 entries are skipped in one call of next(). Nested calls would have
    // about 11 bytes of these 256 KiB each, so recursion would overflow the stack and crash the
    // test.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, walk, &w), 0);
    // The count may be read only after the join, which waits for the walk to finish.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    gErrorIgnoreLevel = old;
    EXPECT_EQ(w.found, 1);
}
