// What the tree asks of the System Use builder for one entry, beyond the
// entries every record gets: a set of flags, combined with |. The tree makes
// the requests and the Rock Ridge code below the image honours them.
#pragma once

#include <cstdint>

enum class su_request : uint8_t {
    none = 0,
    re = 1,     // RE: a relocated directory, in the relocation directory
    pl = 2,     // PL: the ".." of a relocated directory
    cl = 4,     // CL: the placeholder where a relocated directory stood
    er_ce = 8,  // a CE at the end, for the extension record
    sp = 16,    // SP: the root's "." entry
};

constexpr su_request operator|(su_request a, su_request b) {
    return static_cast<su_request>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr su_request& operator|=(su_request& a, su_request b) { return a = a | b; }
// Whether every flag of wanted is in set.
constexpr bool has_request(su_request set, su_request wanted) {
    return (static_cast<uint8_t>(set) & static_cast<uint8_t>(wanted)) == static_cast<uint8_t>(wanted);
}
