// The packer's check of --extraction-spec: it must refuse exactly what the
// launcher cannot expand, or expands to something the user did not write.
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "attached_format.h"
#include "spec_check.h"

namespace {

struct SpecCase {
  const char* name;
  std::string spec;
  std::optional<std::string> reasonPart;  // nullopt: accepted
};

const std::string key1023(1023, 'K');

const SpecCase specCases[] = {
    {"Default", "{CACHE_DIR}/vandolin/{PID}", std::nullopt},
    {"Empty", "", "name of its own"},
    // Every run removes the extraction directory: a shared one must not be it.
    {"HomeItself", "{HOME}", "name of its own"},
    {"TempWithSlash", "{TEMP}/", "name of its own"},
    {"Root", "/", "name of its own"},
    {"ProgramDirItself", "{PROGRAM_DIR}", "name of its own"},
    {"CacheThenTemp", "/x/{cache_dir}{Temp}", "name of its own"},
    // A '.' or '..' component names a directory that is not the run's own,
    // which every run would clear.
    {"HomeDot", "{HOME}/.", "'.' component"},
    {"TempDot", "{TEMP}/.", "'.' component"},
    {"HomeDotDot", "{HOME}/..", "'..' component"},
    {"DefaultDotDot", "{CACHE_DIR}/vandolin/{PID}/..", "'..' component"},
    {"DotAlone", ".", "'.' component"},
    {"ProgramDirDot", "{PROGRAM_DIR}/.", "'.' component"},
    {"DotInTheMiddle", "{TEMP}/./x", "'.' component at offset 7"},
    {"DotDotInTheMiddle", "{HOME}/../x/{PID}", "'..' component at offset 7"},
    {"DotDotFirst", "../x", "'..' component at offset 0"},
    {"EmptyInTheMiddle", "{TEMP}//x", "empty component ('//') at offset 6"},
    {"EmptyAfterRoot", "//x", "empty component"},
    // The program's path begins with '/': dots before it stand alone.
    {"DotDotBeforeProgramBase", "{TEMP}/..{PROGRAM_BASE}-", "'..' component at offset 7 (the key after"},
    {"DotBeforeProgram", "{PROGRAM_DIR}/.{program}", "'.' component at offset 14"},
    {"DotDotBeforeProgramFirst", "..{PROGRAM}", "'..' component at offset 0"},
    {"DotsAroundProgramBase", "{HOME}/x.{PROGRAM_BASE}./.{PID}", std::nullopt},
    {"DotsInsideNamesAreNames", "{HOME}/.app/..x/x../{PID}.", std::nullopt},
    {"AbsoluteLiteral", "/opt/app/{PID}", std::nullopt},
    {"FixedNameBelowHome", "{HOME}/.myapp", std::nullopt},
    {"ProgramBaseAsName", "{PROGRAM_BASE}.d", std::nullopt},
    {"EveryRunKeyBelowTemp", "{TEMP}/{PROGRAM}{PROGRAM_BASE}{PID}{RANDOM}{TIME_US}{TIME}", std::nullopt},
    // A shared directory's key only begins the spec, followed by '/': its
    // value's slashes and dots would otherwise change what the spec names.
    {"EveryKeyRunTogether",
     "{TEMP}{PROGRAM}{PROGRAM_BASE}{PROGRAM_DIR}{PID}{HOME}{CACHE_DIR}{RANDOM}{TIME_US}{TIME}",
     "'{TEMP}' at offset 0 names a shared directory"},
    {"DirectoryKeyGluedToName", "{HOME}x", "'{HOME}' at offset 0 names a shared directory"},
    {"DirectoryKeyAfterRunKey", "{PID}{HOME}", "'{HOME}' at offset 5 names a shared directory"},
    {"DirectoryKeyInTheLastComponent", "{TEMP}/a{HOME}", "'{HOME}' at offset 8 names a shared directory"},
    {"DirectoryKeyInTheMiddle", "x/{CACHE_DIR}/y", "'{CACHE_DIR}' at offset 2 names a shared directory"},
    {"ProgramDirLater", "/opt/{program_dir}/x", "'{program_dir}' at offset 5 names a shared directory"},
    {"KeysIgnoreCase", "{temp}/x/{Random}_{time_us}", std::nullopt},
    {"Literal4095", std::string(4095, 'a'), std::nullopt},
    // Key names are not literal text.
    {"Literal4095PlusKey", std::string(4095, 'a') + "{PID}", std::nullopt},
    {"Literal4096", std::string(4096, 'a'), "does not fit"},
    {"LiteralSplitByKeys", std::string(2048, 'a') + "{PID}" + std::string(2048, 'b'), "does not fit"},
    {"UnknownKey", "{TEMP}/{NOPE}", "unknown key '{NOPE}'"},
    {"KeyWithBlank", "{ PID}", "unknown key"},
    {"EmptyKey", "a/{}/b", "empty key"},
    {"CloseWithNoKeyOpen", "{TEMP}/a}", "no key open"},
    {"BraceInsideKey", "{TE{MP}", "inside an open key"},
    {"OpenKeyAtEnd", "{TEMP}/x{PID", "never closed"},
    {"LoneOpenAtEnd", "{TEMP}/{", "never closed"},
    {"KeyName1023", "{" + key1023 + "}", "unknown key"},
    {"KeyName1024", "{" + key1023 + "K}", "1024 characters or more"},
    {"OpenKeyName1024", "{" + key1023 + "K", "1024 characters or more"},
    {"NulByte", std::string("{TEMP}\0/x", 9), "NUL"},
};

void PrintTo(const SpecCase& c, std::ostream* os) { *os << c.name; }

class SpecCheckTest : public testing::TestWithParam<SpecCase> {};

TEST_P(SpecCheckTest, ChecksSpec) {
  const SpecCase& c = GetParam();
  std::optional<std::string> reason = vandolin::checkExtractionSpec(c.spec);
  if (!c.reasonPart) {
    EXPECT_EQ(reason, std::nullopt);
    return;
  }
  ASSERT_TRUE(reason.has_value());
  EXPECT_NE(reason->find(*c.reasonPart), std::string::npos) << *reason;
  EXPECT_EQ(reason->find('\n'), std::string::npos) << "reason must be one line";
}

INSTANTIATE_TEST_SUITE_P(Cases, SpecCheckTest, testing::ValuesIn(specCases),
                         [](const testing::TestParamInfo<SpecCase>& info) {
                           return std::string(info.param.name);
                         });

// The launcher's own key table, in either case: a key may end the spec
// unless it stands for a directory shared beyond the run.
TEST(SpecCheckKeys, FollowsTheLaunchersKeyTable) {
  for (const attachedformat::SpecKeyName& key : attachedformat::specKeys) {
    std::string lower = key.name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& name : {std::string(key.name), lower}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(vandolin::checkExtractionSpec("{" + name + "}/app"), std::nullopt);
      std::optional<std::string> last = vandolin::checkExtractionSpec("/x/{" + name + "}");
      if (key.sharedDirectory) {
        ASSERT_TRUE(last.has_value());
        EXPECT_NE(last->find("name of its own"), std::string::npos) << *last;
      } else {
        EXPECT_EQ(last, std::nullopt);
      }
    }
  }
}

// A kept tree lives in the spec's parent: a key that changes per run there
// would keep a new tree on every run, never swept.
TEST(KeptTreeSpecCheck, PerRunKeysOnlyInTheLastComponent) {
  const std::pair<const char*, bool> cases[] = {
      {"{CACHE_DIR}/vandolin/{PID}", true},  {"{TEMP}/app-{RANDOM}", true},   {"app-{TIME}", true},
      {"{TEMP}/{PID}/app", false},           {"{TEMP}/x{pid}y/app", false},   {"{HOME}/{Random}/a/b", false},
      {"{TEMP}/{TIME}/app", false},          {"{TEMP}/{time_us}/app", false}, {"{HOME}/{PROGRAM_BASE}/app", true},
  };
  for (const auto& [spec, accepted] : cases) {
    SCOPED_TRACE(spec);
    std::optional<std::string> reason = vandolin::checkKeptTreeSpec(spec);
    EXPECT_EQ(!reason.has_value(), accepted) << reason.value_or("");
    if (reason) {
      EXPECT_NE(reason->find("changes with every run"), std::string::npos) << *reason;
      EXPECT_EQ(reason->find('\n'), std::string::npos);
    }
  }
}

// The per-run flag of the key table decides: a key that changes per run is
// refused before the last '/', in either case, and taken after it.
TEST(KeptTreeSpecCheck, FollowsThePerRunFlagOfTheKeyTable) {
  size_t perRun = 0;
  for (const attachedformat::SpecKeyName& key : attachedformat::specKeys) {
    std::string lower = key.name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& name : {std::string(key.name), lower}) {
      SCOPED_TRACE(name);
      std::optional<std::string> before = vandolin::checkKeptTreeSpec("{TEMP}/x{" + name + "}/app");
      EXPECT_EQ(before.has_value(), key.perRun) << before.value_or("");
      if (before) {
        EXPECT_NE(before->find("'{" + name + "}' at offset 8"), std::string::npos) << *before;
      }
      EXPECT_EQ(vandolin::checkKeptTreeSpec("{TEMP}/app-{" + name + "}"), std::nullopt);
    }
    perRun += key.perRun;
  }
  EXPECT_EQ(perRun, 4u) << "PID, RANDOM, TIME_US and TIME change per run";
}

// What lists the keys besides the table: the fuzz dictionaries and the
// docs' key tables. A key added to the table and missed there fails here.
TEST(SpecKeyTable, DictionariesAndDocsListEveryKey) {
  auto text = [](const std::string& relative) {
    std::ifstream file(std::string(TEST_SOURCE_DIR) + "/../" + relative);
    std::ostringstream all;
    all << file.rdbuf();
    return all.str();
  };
  for (const char* dictionary : {"fuzz/dict/fuzz_runtime_spec.dict", "fuzz/dict/fuzz_spec_property.dict"}) {
    std::string words = text(dictionary);
    ASSERT_FALSE(words.empty()) << dictionary;
    for (const attachedformat::SpecKeyName& key : attachedformat::specKeys) {
      EXPECT_NE(words.find("\"{" + std::string(key.name) + "}\"\n"), std::string::npos) << dictionary << ": " << key.name;
    }
  }
  for (const char* page : {"docs/removal.md", "README.md"}) {
    std::string doc = text(page);
    ASSERT_FALSE(doc.empty()) << page;
    size_t rows = 0;
    for (size_t at = doc.find("\n| `{"); at != std::string::npos; at = doc.find("\n| `{", at + 1)) ++rows;
    EXPECT_EQ(rows, std::size(attachedformat::specKeys)) << page << ": one table row per key";
    for (const attachedformat::SpecKeyName& key : attachedformat::specKeys) {
      EXPECT_NE(doc.find("\n| `{" + std::string(key.name) + "}` |"), std::string::npos) << page << ": " << key.name;
    }
  }
}

}  // namespace
