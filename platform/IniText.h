// Internal to platform/: a settings file's text as the profile functions read it, the same on
// every system (the settings checker reads every line of it, not a key at a time).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qv::ini {

constexpr size_t kLongestValue = 2047;

// The file's lines without their line ends; nothing for a file that cannot be read.
std::vector<std::string> ReadLines(const std::string& FileName);
// "[name]" gives name; anything else gives nothing.
bool SectionName(const std::string& Line, std::string& Name);
bool SameName(const std::string& A, const std::string& B);
// The index of the line holding Key in Section, or -1; SectionLine is the section's header
// line, or -1 when the section is missing.
int FindKey(const std::vector<std::string>& Lines, const std::string& Section,
            const std::string& Key, int& SectionLine);
// What follows the '=' of a key line, as a read gives it.
std::string ValueOf(const std::string& Line);

}  // namespace qv::ini
