// Profile values of a test, through the profile's one seam
// (orvparam_set_lookup): a name the test sets reads its value, a hidden name
// reads as unknown, and every other name reads the real table, or reads as
// unknown too when the test asks for only its own values. Only for test and
// benchmark binaries linked with the run-time layer (src/diag); benchmarks use
// Values and Use only (Set and Hide need the tests' support library).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "diag/param.h"
#include "support/text16.h"

namespace lktest {

class TestProfile {
 public:
  // The test's values: a name mapped to its value, or to nullopt when it reads
  // as unknown. Read while the seam is in (Use, Set, Hide).
  // The maps are never destroyed: a test's process may end by exit() while
  // working threads still read parameters through the seam.
  static std::map<std::u16string, std::optional<std::u16string>>& Values() {
    static auto& m = *new std::map<std::u16string, std::optional<std::u16string>>;
    return m;
  }
  // Puts the seam in; with `only`, names the test did not set read as unknown
  // as well. The real table is completed first, so that its completion never
  // runs through the seam.
  static void Use(bool only = false) {
    Only() = only;
    orvparam_set_lookup(nullptr);
    (void)orvparam_count();
    orvparam_set_lookup(Lookup);
  }
  // Sets a value (and puts the seam in, keeping the mode).
  static void Set(const std::string& name, const std::string& value) {
    Values()[U16(name)] = U16(value);
    Use(Only());
  }
  // The name reads as unknown (null).
  static void Hide(const std::string& name) {
    Values()[U16(name)] = std::nullopt;
    Use(Only());
  }
  // The lock table's parameters that have a built-in value read as unknown
  // unless set already: the test or benchmark sizes its table itself, never
  // writes the real backup, log or statistics file, and opens no trace.
  static void HideTableBuiltIns() {
    for (const char16_t* name : {u"enque/table_size", u"enque/backup_file", u"enque/log_file",
                                 u"enque/statistics_file", u"enque/disable_replication", u"rdisp/TRACE"})
      Values().try_emplace(name, std::nullopt);
  }
  // The test's value of the name stands as its built-in default, as if no
  // profile gave it (every column of the entry holds it).
  static void SetBuiltIn(const std::string& name, const std::string& value) {
    BuiltIn()[U16(name)] = U16(value);
    Use(Only());
  }
  // Forgets every value and takes the seam out: the real table again.
  static void Clear() {
    Values().clear();
    BuiltIn().clear();
    Only() = false;
    orvparam_set_lookup(nullptr);
  }

 private:
  static bool& Only() {
    static bool only = false;
    return only;
  }
  // The real table's binary search, for names the test did not set.
  static ProfileEntry* Real(const ORV_UTF16* key, ProfileEntry* base) {
    std::u16string_view k(key);
    int lo = 0, hi = orvparam_count() - 1;
    while (base != nullptr && lo <= hi) {
      int mid = (lo + hi) / 2;
      int c = std::u16string_view(base[mid].name).compare(k);
      if (c == 0) return &base[mid];
      if (c < 0) lo = mid + 1;
      else hi = mid - 1;
    }
    return nullptr;
  }
  static std::map<std::u16string, std::u16string>& BuiltIn() {
    static auto& m = *new std::map<std::u16string, std::u16string>;
    return m;
  }
  static ProfileEntry* Lookup(const ORV_UTF16** key, ProfileEntry* base) {
    static auto& entries = *new std::map<std::u16string, ProfileEntry>;
    if (auto b = BuiltIn().find(*key); b != BuiltIn().end()) {
      ProfileEntry& e = entries[b->first];
      e = ProfileEntry{};
      e.name = b->first.c_str();
      e.c11 = e.c13 = e.c21 = e.c23 = e.c24 = e.c31 = e.c32 = e.c33 = e.c34 = e.value = b->second.c_str();
      return &e;
    }
    auto it = Values().find(*key);
    if (it == Values().end()) return Only() ? nullptr : Real(*key, base);
    if (!it->second) return nullptr;
    ProfileEntry& e = entries[it->first];
    e = ProfileEntry{};
    e.name = it->first.c_str();
    e.value = it->second->c_str();
    return &e;
  }
};

}  // namespace lktest
