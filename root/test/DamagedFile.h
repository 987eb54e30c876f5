// Damage that a bad disk or an interrupted copy leaves in a ROOT file, made
// in place by the tests in good files that ROOT wrote.
#ifndef VARNEX_ROOT_TEST_DAMAGEDFILE_H
#define VARNEX_ROOT_TEST_DAMAGEDFILE_H

#include <TDirectory.h>
#include <TFile.h>
#include <TKey.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

namespace Varnex::Root::Test {

    // Big-endian, as ROOT stores its numbers.
    inline void put_int(const std::string& fname, std::int64_t at, std::uint32_t value,
                        int width = 4)
    {
        std::fstream out(fname, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(at);
        for (int k = width - 1; k >= 0; --k) {
            out.put(static_cast<char>(value >> (8 * k) & 0xff));
        }
        ASSERT_TRUE(out.good()) << fname;
    }

    inline std::uint32_t get_int(const std::string& fname, std::int64_t at, int width = 4)
    {
        std::ifstream in(fname, std::ios::binary);
        in.seekg(at);
        std::uint32_t value = 0;
        for (int k = 0; k < width; ++k) {
            value = value << 8 | static_cast<unsigned char>(in.get());
        }
        return value;
    }

    // Overwrites bytes in the middle of the compressed record of the object at
    // a path ("T_bad_ch", "Event/Sim"). Its key stays listed and sound, but
    // ROOT can no longer unzip the object.
    inline void damage_record(const std::string& fname, const std::string& path)
    {
        Long64_t at = 0;
        {
            std::unique_ptr<TFile> file(TFile::Open(fname.c_str()));
            ASSERT_TRUE(file && !file->IsZombie()) << fname;
            const auto slash = path.rfind('/');
            TDirectory* dir = slash == std::string::npos
                                  ? file.get()
                                  : file->GetDirectory(path.substr(0, slash).c_str());
            ASSERT_NE(dir, nullptr) << path;
            TKey* key = dir->GetKey(path.substr(slash + 1).c_str());
            ASSERT_NE(key, nullptr) << path;
            ASSERT_LT(key->GetNbytes(), key->GetKeylen() + key->GetObjlen())
                << path << " is not compressed";
            at = key->GetSeekKey() + (key->GetKeylen() + key->GetNbytes()) / 2;
        }
        put_int(fname, at, 0xffffffff);
        put_int(fname, at + 4, 0xffffffff);
    }

}  // namespace Varnex::Root::Test

#endif
