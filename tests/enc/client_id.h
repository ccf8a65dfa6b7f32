// The identifier of a client road (REMOTEHA, REMOTESA) from the profile: the
// cases both clients share, and the step that sets a case's profile, builds
// the identifier afresh and checks it and its 7-bit form.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "enq/enq_fixture.h"

namespace enctest {

struct IdCase {
  std::u16string given;   // the identifier parameter
  bool hasGiven;          // false: not given
  const char16_t* name;   // ORVSYSTEMNAME; null: unknown
  const char16_t* nr;     // ORVSYSTEM; null: unknown
  std::string expected;   // empty: no identifier
  const char* errorLine;  // without an identifier: the trace line saying why (null: none)
};

// One client: its parameter, what the profile holds when none is given, and
// its calls.
struct IdClient {
  const char16_t* param;                   // u"ENHA_Identifier", u"ENSA_Identifier"
  std::optional<std::u16string> notGiven;  // the HA client's built-in "none" counts as not given
  const char* suffix;                      // of the built identifier: "HPSOM_ENQUEUE", "SA_ENQUEUE"
  void (*reset)();
  const ORV_UTF16* (*id)();
  const char* (*idA7)();
};

// The cases every client answers alike; `own` is an identifier given in full.
inline std::vector<IdCase> CommonIdCases(const IdClient& cl, const char16_t* own) {
  const std::string s = cl.suffix;
  std::string ownA7;
  for (const char16_t* p = own; *p; ++p) ownA7 += char(*p);
  return {
      {own, true, u"ABC", u"00", ownA7, nullptr},
      {u"", false, u"ABC", u"00", "ABC_00_" + s, nullptr},
      {u"", true, u"XYZ", u"42", "XYZ_42_" + s, nullptr},
      {u"", false, nullptr, u"00", "", "orvgparam(): Parameter ORVSYSTEMNAME missing"},
      {u"", false, u"ABC", nullptr, "", "orvgparam(): Parameter ORVSYSTEM missing"},
  };
}

// Sets the case's profile and builds the identifier afresh; checks it when
// the case expects one, else that there is none and the trace (`trace`
// gives it as it is by then) names why. Returns the identifier.
inline const ORV_UTF16* CheckIdentifier(const IdClient& cl, const IdCase& c,
                                        const std::function<std::string()>& trace) {
  auto& p = enqtest::Profile();
  p.clear();
  p[cl.param] = c.hasGiven ? std::optional<std::u16string>(c.given) : cl.notGiven;
  p[u"ORVSYSTEMNAME"] = c.name ? std::optional<std::u16string>(c.name) : std::nullopt;
  p[u"ORVSYSTEM"] = c.nr ? std::optional<std::u16string>(c.nr) : std::nullopt;
  cl.reset();
  const ORV_UTF16* id = cl.id();
  if (!c.expected.empty()) {
    EXPECT_NE(id, nullptr) << c.expected;
    if (id != nullptr) {
      EXPECT_EQ(enqtest::U8(id), c.expected);
    }
    EXPECT_STREQ(cl.idA7(), c.expected.c_str());
  } else if (c.errorLine != nullptr) {
    EXPECT_EQ(id, nullptr) << c.errorLine;
    EXPECT_EQ(cl.idA7(), nullptr);
    EXPECT_NE(trace().find(c.errorLine), std::string::npos) << c.errorLine;
  }
  return id;
}

}  // namespace enctest
