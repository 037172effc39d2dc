#pragma once

#include <cstddef>
#include <string_view>

namespace certpull::runner {

// The longest name whose drop-in directory, certpull@<name>.service.d, is a
// file name (255 bytes at most); the unit's name alone could hold 238.
inline constexpr std::size_t maxInstanceNameBytes = 236;

// The names an instance may have, whether it is found by --all, named on the
// command line or given as a path: letters, digits, ":", "_", "." and "-",
// not "." first (--all passes over hidden files), at most
// maxInstanceNameBytes, and not the host-wide client setting's name. Each
// such name is a file name, a state file's and a unit instance's as it is,
// so the runner, the generator and the Ansible role name an instance alike.
bool isInstanceName(std::string_view name);

// Why a name is not one, for the line that refuses it.
inline constexpr std::string_view instanceNameRule =
    "not an instance name (letters, digits, \":\", \"_\", \".\", \"-\", not \".\" first, "
    "at most 236 bytes, not \"client\")";

}  // namespace certpull::runner
