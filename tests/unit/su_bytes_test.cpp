// System Use bytes of tree entries: the packed form of the usual Rock Ridge
// set gives back exactly the bytes it was made from, every other form is
// kept as it is, and copies and changes behave as with plain bytes.
#include "tree/su_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/iso_bytes.h"

namespace {

struct usual_set {
    std::string name = "file0000123.dat";
    uint32_t mode = 0100644, links = 1, uid = 1000, gid = 1000;
    std::vector<uint8_t> modify{124, 2, 29, 12, 0, 0, 0}, access = modify, attributes = modify;
    uint8_t rr_flags = 0x89, tf_flags = 0x0E, nm_flags = 0;

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b{'R', 'R', 5, 1, rr_flags, 'N', 'M', uint8_t(5 + name.size()), 1, nm_flags};
        for (char ch : name) b.push_back(static_cast<uint8_t>(ch));
        b.insert(b.end(), {'P', 'X', 36, 1});
        for (uint32_t v : {mode, links, uid, gid}) {
            uint8_t both[8];
            iso_put_both32(both, v);
            b.insert(b.end(), both, both + 8);
        }
        b.insert(b.end(), {'T', 'F', 26, 1, tf_flags});
        for (const auto* date : {&modify, &access, &attributes})
            b.insert(b.end(), date->begin(), date->end());
        return b;
    }
};

std::vector<uint8_t> copied(const su_bytes& su) {
    std::vector<uint8_t> out(su.size(), 0xA5);
    su.copy_to(out.data());
    return out;
}

TEST(SuBytes, UsualSetsArePackedAndComeBackByteForByte) {
    std::vector<usual_set> cases(6);
    cases[1].name = "x";
    cases[2].name = std::string(250, 'n');
    cases[3].uid = 0xFFFFFFFF, cases[3].gid = 0x80, cases[3].links = 0x7F, cases[3].mode = 040755;
    cases[4].access = {124, 2, 29, 12, 0, 1, 0};
    cases[5].attributes = {99, 12, 31, 23, 59, 59, 0xD0}, cases[5].access = {0, 0, 0, 0, 0, 0, 0};
    su_store store;
    for (bool padded : {false, true}) {
        for (const usual_set& c : cases) {
            std::vector<uint8_t> bytes = c.bytes();
            // A record read from an image pads its System Use field to an even length.
            if (padded) bytes.push_back(0);
            su_bytes su;
            su.assign(bytes, store);
            EXPECT_TRUE(su.packed()) << c.name.size() << padded;
            EXPECT_EQ(su.size(), bytes.size());
            EXPECT_EQ(su.packed_name(), c.name);
            EXPECT_EQ(copied(su), bytes) << c.name.size() << padded;
            EXPECT_TRUE(su.packed()) << "copy_to leaves the bytes packed";
            EXPECT_EQ(std::vector<uint8_t>(su.begin(), su.end()), bytes);
            EXPECT_TRUE(su.packed_name().empty()) << "reading the bytes unpacks them";
        }
    }
}

TEST(SuBytes, OtherFormsAreKeptAsTheyAre) {
    std::vector<std::vector<uint8_t>> cases;
    usual_set c;
    c.name = std::string(251, 'n');  // one NM entry cannot hold it
    cases.push_back(c.bytes());
    c = {}, c.rr_flags = 0x8B;  // RR names a PN
    cases.push_back(c.bytes());
    c = {}, c.tf_flags = 0x06;
    cases.push_back(c.bytes());
    c = {}, c.nm_flags = 1;
    cases.push_back(c.bytes());
    std::vector<uint8_t> halves = usual_set{}.bytes();
    halves[10 + 15 + 4 + 4 + 4 + 7] ^= 1;  // the big-endian half of the links
    cases.push_back(halves);
    std::vector<uint8_t> more = usual_set{}.bytes();
    more.insert(more.end(), {'R', 'E', 4, 1});
    cases.push_back(more);
    std::vector<uint8_t> xa(14, 0);
    xa[6] = 'X', xa[7] = 'A';
    std::vector<uint8_t> with_xa = usual_set{}.bytes();
    with_xa.insert(with_xa.begin(), xa.begin(), xa.end());
    cases.push_back(with_xa);
    // Only one zero byte is padding.
    for (std::vector<uint8_t> tail : {std::vector<uint8_t>{1}, {0, 0}}) {
        std::vector<uint8_t> padded = usual_set{}.bytes();
        padded.insert(padded.end(), tail.begin(), tail.end());
        cases.push_back(padded);
    }
    cases.push_back({});
    su_store store;
    for (size_t i = 0; i < cases.size(); ++i) {
        su_bytes su;
        su.assign(cases[i], store);
        EXPECT_FALSE(su.packed()) << i;
        EXPECT_EQ(copied(su), cases[i]) << i;
        EXPECT_EQ(su.empty(), cases[i].empty());
    }
}

TEST(SuBytes, CopiesOfPackedBytesStayApartWhenOneChanges) {
    su_store store;
    const std::vector<uint8_t> bytes = usual_set{}.bytes();
    su_bytes a;
    a.assign(bytes, store);
    su_bytes b = a;
    su_bytes c;
    c = b;
    ASSERT_TRUE(b.packed() && c.packed());
    // A change goes to bytes of the entry's own (as the PX link count of a
    // directory is filled in), never into the shared packed form.
    b[10 + 15 + 4 + 8] = 2;
    EXPECT_FALSE(b.packed());
    EXPECT_EQ(b[10 + 15 + 4 + 8], 2);
    EXPECT_EQ(copied(a), bytes);
    EXPECT_EQ(copied(c), bytes);
    su_bytes moved = std::move(c);
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(copied(moved), bytes);
    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(copied(moved), bytes);
}

}  // namespace
