// What a run offers the program and its user: a default place that works
// without a usable home, the variable that names the run's directory, and a
// debug run that explains itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "process.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Put in front of a command line to run it as uid and gid 65534 without root's supplementary
// groups. Changing ids needs privilege, so the tests that use it skip unless they run as root.
const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// Each test gets its own scratch directory, in which pack builds an application around a test
// program and makeDir sets up the homes, temporary directories and owners that a case needs.
class RunEnvironment : public testing::Test {
 protected:
  // Lets the unprivileged user of some tests pass through to the programs and directories below.
  void SetUp() override { chmod(scratch_.path().c_str(), 0755); }

  // Packs one of the test programs as the main program of an application.
  std::string pack(const std::string& program, const std::string& name, std::vector<std::string> extra = {}) {
    // The application lies in "app-" plus name and the packed file at name itself, so two packs
    // under one name share both paths. PackedVariablesNameTheRunsDirectory relies on this
    // directory name for its refusals.
    const std::string app = scratch_ / ("app-" + name);
    fs::create_directories(app);
    fs::copy_file(program, app + "/" + name, fs::copy_options::overwrite_existing);
    chmod((app + "/" + name).c_str(), 0755);
    extra.insert(extra.end(), {"--main", name});
    std::string packed = packProgram(app, scratch_ / name, extra);
    // The packed file may be started by another user, who needs read and execute permission.
    chmod(packed.c_str(), 0755);
    return packed;
  }
  std::string makeDir(const std::string& relative, mode_t mode, uid_t owner) {
    const std::string path = scratch_ / relative;
    fs::create_directories(path);
    // The mode is set separately because the umask applies to directories as they are created, and
    // would for instance take write permission for others out of 01777.
    chmod(path.c_str(), mode);
    // The group gets the same number as the owner. EXPECT is used since gtest's ASSERT macros
    // cannot return from a function that has a result.
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    return path;
  }

  ScratchDir scratch_;
};

// "appdir=<...>" of the env probe's output.
std::string reportedAppDirectory(const std::string& out) {
  // The first match counts. Without the marker the result is empty; without a closing '>' it is
  // the rest of the output.
  size_t start = out.find("appdir=<");
  if (start == std::string::npos) return "";
  start += 8;
  return out.substr(start, out.find('>', start) - start);
}

// Runs the same packed program under different homes and reads from the probe's output where it
// was unpacked. A second program, packed with a spec of its own, shows that the fallback applies
// to the default place alone.
TEST_F(RunEnvironment, WithoutAUsableHomeTheDefaultPlaceIsBelowTheTemporaryDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const std::string program = pack(ENV_PROBE, "probe");
  const std::string given = pack(ENV_PROBE, "given", {"--extraction-spec", "{CACHE_DIR}/app/{PID}"});
  // World-writable and sticky, as /tmp usually is, so that any user can create an entry in it.
  const std::string temp = makeDir("tmp", 01777, 0);
  const std::string readOnlyHome = makeDir("rohome", 0755, 0);
  const std::string ownHome = makeDir("home", 0755, 65534);
  using Env = std::map<std::string, std::optional<std::string>>;
  // A nullopt value stands for a variable that is removed. expectedParent is the directory that
  // holds the run's own directory, not that directory itself.
  struct Case {
    const char* name;
    Env env;
    std::string expectedParent;
  };
  // The fallback's name carries the uid of the user who runs the program, here 65534.
  const std::string fallback = temp + "/vandolin-65534";
  // The unwritable home belongs to root with mode 0755, so uid 65534 can enter it but create
  // nothing there. The last case is the counterpart: with a usable home the fallback must not be
  // chosen.
  const std::vector<Case> cases{
      {"neither HOME nor XDG_CACHE_HOME", {{"HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}}, fallback},
      {"HOME that does not exist", {{"HOME", "/nonexistent"}, {"XDG_CACHE_HOME", std::nullopt}}, fallback},
      {"HOME is /", {{"HOME", "/"}, {"XDG_CACHE_HOME", std::nullopt}}, fallback},
      {"HOME not writable", {{"HOME", readOnlyHome}, {"XDG_CACHE_HOME", std::nullopt}}, fallback},
      {"relative XDG_CACHE_HOME, no home", {{"HOME", "/nonexistent"}, {"XDG_CACHE_HOME", "cache"}}, fallback},
      {"a home of the user's own", {{"HOME", ownHome}, {"XDG_CACHE_HOME", std::nullopt}}, ownHome + "/.cache/vandolin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    env["TMPDIR"] = temp;
    std::vector<std::string> argv = asNobody;
    argv.push_back(program);
    auto result = runProcess(argv, withEnv(env));
    EXPECT_EQ(result.exitCode(), 0) << result.describe();
    EXPECT_EQ(fs::path(reportedAppDirectory(result.out)).parent_path(), c.expectedParent) << result.out;
    // is_empty throws if the path does not exist, so this also requires the parent to outlast the
    // run. The cases that share the fallback therefore find it already there from the second on.
    EXPECT_TRUE(fs::is_empty(c.expectedParent)) << "the run's directory must go";
  }
  struct stat info;
  ASSERT_EQ(stat(fallback.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the
  // directory must be open to its owner and nobody else.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, 65534u);

  // A spec given at pack time is taken as given: its failure stays one.
  std::vector<std::string> argv = asNobody;
  argv.push_back(given);
  // uid 65534 may not create /nonexistent in the root directory, which gives the "Permission
  // denied" below. TMPDIR is usable here, so the failure shows that it was not tried in place of
  // the spec's directory.
  auto result = runProcess(argv, withEnv({{"HOME", "/nonexistent"}, {"XDG_CACHE_HOME", std::nullopt}, {"TMPDIR", temp}}));
  EXPECT_EQ(result.exitCode(), 2) << result.describe();
  EXPECT_EQ(result.err,
            "Error, couldn't create directory '/nonexistent': Permission denied; set XDG_CACHE_HOME to another place.\n");
}

// Anyone may make the fallback's name first in a shared temporary
// directory. The run then unpacks below a private directory of its own
// beside it, writes nothing into or through the taken name, and a later run
// uses the same private directory, sweeping a killed run's leftover there.
TEST_F(RunEnvironment, AFallbackNameTakenByAnotherUserIsPassedBy) {
  // For each way of taking the name, the test plants it, snapshots the surroundings, runs the
  // program twice and compares. Only root can create entries that belong to several users.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const std::string program = pack(ENV_PROBE, "probe");
  constexpr uid_t stranger = 65533;
  // The link's target belongs to the user who runs the program, so file permissions would not stop
  // a run that followed the link from writing there. The snapshots would show it.
  const std::string victim = makeDir("victim", 0700, 65534);
  writeFile(victim + "/keep.txt", "the user's own");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
  };
  // Returns a function that plants the directory later. The inner lambda captures by value because
  // mode and owner are gone once this call returns.
  auto directory = [&](mode_t mode, uid_t owner) {
    return [=](const std::string& path) {
      fs::create_directory(path);
      writeFile(path + "/planted.txt", "the stranger's");
      ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
      ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
  };
  // lchown changes the link itself; chown would follow it and give the user's own directory to the
  // stranger.
  auto link = [&](const std::string& target) {
    return [=](const std::string& path) {
      fs::create_symlink(target, path);
      ASSERT_EQ(lchown(path.c_str(), stranger, stranger), 0);
    };
  };
  // The modes run from closed to writable for all, so the name must be passed by even where the
  // run could have written into it.
  const std::vector<Case> cases{
      {"a stranger's directory, 0700", directory(0700, stranger)},
      {"a stranger's directory, 0755", directory(0755, stranger)},
      {"a stranger's directory, 0777", directory(0777, stranger)},
      {"a stranger's sticky directory, 01777", directory(01777, stranger)},
      {"root's directory, 0777", directory(0777, 0)},
      {"a link to the user's own directory", link(victim)},
      {"a link to nowhere", link("/nonexistent/place")},
      {"a file", [](const std::string& path) { writeFile(path, "the stranger's"); }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new temporary directory for each case keeps the private directory made in one from being
    // found in the next.
    const std::string temp = makeDir("tmp" + std::to_string(index++), 01777, 0);
    const std::string taken = temp + "/vandolin-65534";
    c.plant(taken);
    // Taken after planting and before the first run, so that any later difference comes from the
    // runs.
    const Tree takenBefore = snapshotTree(temp, true);
    const Tree victimBefore = snapshotTree(victim, true);
    std::vector<std::string> argv = asNobody;
    argv.push_back(program);
    const RunOptions options = withEnv({{"HOME", "/nonexistent"}, {"XDG_CACHE_HOME", std::nullopt}, {"TMPDIR", temp}});

    auto first = runProcess(argv, options);
    ASSERT_EQ(first.exitCode(), 0) << first.describe();
    const fs::path place = fs::path(reportedAppDirectory(first.out)).parent_path();
    // The private directory keeps the taken name and adds a dot and 16 lowercase hexadecimal
    // digits. Its full name is not known beforehand, so it is taken from the probe's output.
    EXPECT_TRUE(std::regex_match(place.filename().string(), std::regex("vandolin-65534\\.[0-9a-f]{16}")))
        << first.out;
    EXPECT_EQ(place.parent_path(), temp);
    struct stat info;
    // lstat does not follow links, so a link to a suitable directory would fail the check below.
    ASSERT_EQ(lstat(place.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, 65534u);

    // A killed run's leftover in the private place: the next run takes
    // the same place and sweeps it.
    const std::string leftover = place / "999999999";
    // The leftover is named like a run's directory, by a process id. Linux ids stay below 4194304,
    // so 999999999 cannot belong to a live process.
    writeFile(leftover + "/data.txt", "left by a killed run");
    markAsRunsOwn(leftover);
    // The test creates these as root. The directory, its file and the mark beside it are handed to
    // uid 65534 so that they look like that user's own leftovers.
    for (const std::string& path : {leftover + "/data.txt", leftover, (place / ".999999999.vandolin").string()}) {
      ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
    }
    auto second = runProcess(argv, options);
    ASSERT_EQ(second.exitCode(), 0) << second.describe();
    EXPECT_EQ(fs::path(reportedAppDirectory(second.out)).parent_path(), place) << second.out;
    EXPECT_TRUE(fs::is_empty(place)) << "the runs' directories and the leftover must go";

    Tree takenAfter = snapshotTree(temp, true);
    // The private directory is the one addition expected in the temporary directory. With it
    // dropped, the two snapshots must be equal, the planted entry included.
    takenAfter.erase(place.filename().string());
    EXPECT_EQ(takenAfter, takenBefore) << "nothing is written into or through the taken name";
    EXPECT_EQ(snapshotTree(victim, true), victimBefore);
  }
}

// The program and what it starts find the run's directory in
// VANDOLIN_APPDIR, whatever argument zero says, also for a kept tree.
TEST_F(RunEnvironment, TheRunsDirectoryIsNamedForTheProgramAndItsChildren) {
  // An empty list packs for a fresh tree on each run; --reuse packs for a kept one.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--reuse"}}) {
    SCOPED_TRACE(extra.empty() ? "fresh tree" : "kept tree");
    const std::string program = pack(ENV_PROBE, extra.empty() ? "fresh" : "kept", extra);
    // The caller's own VANDOLIN_APPDIR is there to be replaced: if it got through, the parent
    // checked below would be "/".
    auto result = runProcess({program}, withEnv({{"XDG_CACHE_HOME", scratch_ / "cache"}, {"VANDOLIN_APPDIR", "/caller"}}));
    ASSERT_EQ(result.exitCode(), 0) << result.describe();
    const std::string directory = reportedAppDirectory(result.out);
    EXPECT_EQ(fs::path(directory).parent_path(), scratch_ / "cache/vandolin") << result.out;
    EXPECT_NE(result.out.find("child appdir=<" + directory + ">\n"), std::string::npos) << result.out;
    if (!extra.empty()) {
      // "kept" is the main program's file name. Finding it after the run shows that the variable
      // named the lasting tree.
      EXPECT_TRUE(fs::exists(directory + "/kept")) << "a kept tree is named itself";
    }
  }
}

// Every copy, in /proc/self/environ's order, of name.
std::vector<std::string> copiesOf(const std::string& environment, const std::string& name) {
  // Expects one entry per line, as the probe prints them in its "environ" mode. For "A=1", "B=2",
  // "A=3" and the name A it returns "1" and "3".
  std::vector<std::string> values;
  size_t start = 0;
  while (start < environment.size()) {
    size_t end = environment.find('\n', start);
    if (end == std::string::npos) end = environment.size();
    const std::string entry = environment.substr(start, end - start);
    // The "=" belongs to the prefix; without it a name would also match longer names that begin
    // with it.
    if (entry.starts_with(name + "=")) values.push_back(entry.substr(name.size() + 1));
    start = end + 1;
  }
  return values;
}

// A raw execve may hand the launcher a name twice or more; setenv replaces
// only the first copy and the program may read a later one (a shell takes
// the last). No copy of the caller's may reach it.
TEST_F(RunEnvironment, NoCopyOfADoubledVariableReachesTheProgram) {
  // The spec builds the directory's name from the process id, time and random values, which the
  // program also gets as variables. The two can thus be compared at the end.
  const std::string runs = scratch_ / "runs";
  const std::string program =
      pack(ENV_PROBE, "probe", {"--extraction-spec", runs + "/{PID}_{TIME}_{TIME_US}_{RANDOM}"});
  const std::string argv0 = "called-as";
  struct Case {
    const char* name;
    // The launcher's value; "" for one that cannot be known beforehand
    // (checked to be none of the caller's); nullopt: removed.
    std::optional<std::string> value;
  };
  // The packed file lies directly in the scratch directory, which is therefore the value expected
  // for TAVRIN_ONEFILE_DIRECTORY.
  const std::vector<Case> cases{
      {"VANDOLIN_APPDIR", ""},
      {"VANDOLIN_DEBUG", std::nullopt},
      {"VANDOLIN_THREADS", std::nullopt},
      {"TAVRIN_ONEFILE_PARENT", ""},
      {"TAVRIN_ONEFILE_DIRECTORY", scratch_.path()},
      {"TAVRIN_ORIGINAL_ARGV0", argv0},
      {"TAVRIN_ONEFILE_START", ""},
      {"TAVRIN_ONEFILE_TIME_US", ""},
      {"TAVRIN_ONEFILE_RANDOM", ""},
  };
  // Three copies also catch handling that deals with the first and one more copy but leaves
  // another behind.
  for (int copies : {2, 3}) {
    SCOPED_TRACE(std::to_string(copies) + " copies");
    // Each round of copies after a variable of the caller's own, so that a
    // later copy is never next to the first. A true value for the debug
    // request would keep the tree; "0" is a value of the caller's as well.
    std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
    for (int copy = 1; copy <= copies; ++copy) {
      environment.push_back("CALLERS_OWN_" + std::to_string(copy) + "=kept");
      for (const Case& c : cases) {
        const std::string name = c.name;
        // Numbering the values tells in a failure which copy got through. The "0" of
        // VANDOLIN_DEBUG lacks the "caller-" prefix, so for that name the count of copies is the
        // check.
        environment.push_back(name + "=" + (name == "VANDOLIN_DEBUG" ? "0" : "caller-" + std::to_string(copy)));
      }
    }
    std::vector<char*> variables;
    // These pointers lead into the strings, so they are collected only when the vector is
    // complete: a later push_back could move the strings and leave the pointers dangling. execve
    // needs the null at the end.
    for (std::string& entry : environment) variables.push_back(entry.data());
    variables.push_back(nullptr);
    std::string mode = "environ";
    std::vector<char*> arguments{const_cast<char*>(argv0.c_str()), mode.data(), nullptr};
    // The environment is passed as a raw array because a map from names to values could not hold a
    // name twice. _exit is reached only when execve fails.
    Process launch([&] {
      execve(program.c_str(), arguments.data(), variables.data());
      _exit(127);
    });
    auto result = launch.finish();
    ASSERT_EQ(result.exitCode(), 0) << result.describe();
    EXPECT_EQ(result.err, "");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::vector<std::string> seen = copiesOf(result.out, c.name);
      // Either exactly one copy, the launcher's, or none for a variable that it removes.
      EXPECT_EQ(seen.size(), c.value ? 1u : 0u) << testing::PrintToString(seen);
      for (const std::string& value : seen) {
        EXPECT_FALSE(value.starts_with("caller-")) << value;
        if (c.value && !c.value->empty()) {
          EXPECT_EQ(value, *c.value);
        }
      }
    }
    // Gives the single value, or a text such as "2 copies" that matches no expected value and
    // shows the count in the failure.
    auto only = [&](const std::string& name) {
      const std::vector<std::string> seen = copiesOf(result.out, name);
      return seen.size() == 1 ? seen[0] : std::to_string(seen.size()) + " copies";
    };
    // execve keeps the process id, so this is the launcher's own.
    const std::string pid = std::to_string(launch.pid());
    EXPECT_EQ(only("TAVRIN_ONEFILE_PARENT"), pid);
    // The run's directory was named from the launcher's values, not the
    // caller's first copies.
    EXPECT_EQ(only("VANDOLIN_APPDIR"), runs + "/" + pid + "_" + only("TAVRIN_ONEFILE_START") + "_" +
                                           only("TAVRIN_ONEFILE_TIME_US") + "_" + only("TAVRIN_ONEFILE_RANDOM"));
    // The caller's other variables must come through, each once and unchanged.
    for (int copy = 1; copy <= copies; ++copy) {
      EXPECT_EQ(copiesOf(result.out, "CALLERS_OWN_" + std::to_string(copy)), std::vector<std::string>{"kept"});
    }
    EXPECT_TRUE(fs::is_empty(runs));
  }
}

// pack --env: the launcher sets each variable for the program, every copy
// the caller's environment holds replaced, "{APPDIR}" made the run's
// directory (the kept tree with --reuse); list shows them; the launcher's
// own variables, and what is no variable, are refused.
TEST_F(RunEnvironment, PackedVariablesNameTheRunsDirectory) {
  // The values cover a placeholder used twice, a space inside a value and an empty value, which
  // must be set rather than removed.
  const std::vector<std::string> variables{"--env", "DATA_PATH={APPDIR}/data:{APPDIR}/more", "--env", "PLAIN=x y",
                                           "--env", "EMPTY="};
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "--reuse" : "fresh");
    std::vector<std::string> options = variables;
    if (reuse) options.push_back("--reuse");
    const std::string program = pack(ENV_PROBE, reuse ? "kept" : "fresh", options);
    // The / binds tighter than the +, so the scratch path is joined first and then put behind the
    // variable's name.
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "XDG_CACHE_HOME=" + scratch_ / "cache"};
    for (int copy = 1; copy <= 2; ++copy) {
      for (const char* name : {"DATA_PATH", "PLAIN", "EMPTY"}) environment.push_back(name + std::string("=caller"));
      // This name is not packed, so both of its copies must survive while the packed names come
      // down to one each.
      environment.push_back("CALLERS_OWN=kept");
    }
    std::vector<char*> raw;
    for (std::string& entry : environment) raw.push_back(entry.data());
    raw.push_back(nullptr);
    std::string mode = "environ";
    std::vector<char*> arguments{const_cast<char*>(program.c_str()), mode.data(), nullptr};
    // With --reuse the second run finds the tree that the first one left, and the variables must
    // name it in the same way.
    for (int run = 0; run < (reuse ? 2 : 1); ++run) {
      Process launch([&] {
        execve(program.c_str(), arguments.data(), raw.data());
        _exit(127);
      });
      auto result = launch.finish();
      ASSERT_EQ(result.exitCode(), 0) << result.describe();
      const std::vector<std::string> appDirectory = copiesOf(result.out, "VANDOLIN_APPDIR");
      ASSERT_EQ(appDirectory.size(), 1u) << result.out;
      // Compares the two truth values, so a fresh run fails if its directory is a kept one, just
      // as a --reuse run fails if it is not.
      EXPECT_EQ(appDirectory[0].find("/cache/vandolin/kept-") != std::string::npos, reuse) << appDirectory[0];
      EXPECT_EQ(copiesOf(result.out, "DATA_PATH"),
                std::vector<std::string>{appDirectory[0] + "/data:" + appDirectory[0] + "/more"});
      EXPECT_EQ(copiesOf(result.out, "PLAIN"), std::vector<std::string>{"x y"});
      EXPECT_EQ(copiesOf(result.out, "EMPTY"), std::vector<std::string>{""});
      EXPECT_EQ(copiesOf(result.out, "CALLERS_OWN"), (std::vector<std::string>{"kept", "kept"}));
    }
    // Listing does not run the program, so there is no directory to fill in and {APPDIR} is shown
    // as it was packed.
    auto listed = runVandolin({"list", program});
    EXPECT_NE(listed.out.find("\nset for the program ({APPDIR}: where it runs from):\n"
                              "  DATA_PATH={APPDIR}/data:{APPDIR}/more\n  PLAIN=x y\n  EMPTY=\n"),
              std::string::npos)
        << listed.out;
    auto json = runVandolin({"list", "--json", program});
    EXPECT_NE(json.out.find("\"environment\": [\n    {\"name\": \"DATA_PATH\", \"value\": "
                            "\"{APPDIR}/data:{APPDIR}/more\"},\n    {\"name\": \"PLAIN\", \"value\": \"x y\"},\n"),
              std::string::npos)
        << json.out;
  }

  // The reason is compared with the beginning of the message only, so it may stop partway through
  // it.
  struct Refused {
    std::vector<std::string> options;
    std::string reason;
  };
  const std::vector<Refused> refused{
      {{"--env", "VANDOLIN_APPDIR=x"}, "--env VANDOLIN_APPDIR=x: VANDOLIN_APPDIR is set or removed by the launcher"},
      {{"--env", "TAVRIN_ONEFILE_PARENT=1"}, "--env TAVRIN_ONEFILE_PARENT=1: TAVRIN_ONEFILE_PARENT is set or"},
      {{"--env", "VANDOLIN_DEBUG=1"}, "--env VANDOLIN_DEBUG=1: VANDOLIN_DEBUG is set or removed"},
      {{"--env", "NO_VALUE"}, "--env NO_VALUE: not NAME=VALUE"},
      {{"--env", "1ST=x"}, "--env 1ST=x: '1ST' is no variable's name"},
      {{"--env", "A=1", "--env", "A=2"}, "--env: A is given twice"},
      {{"--env", "LONG=" + std::string(5000, 'x')}, "--env: the variables take 5007 bytes, 4096 at most"},
  };
  // This directory and its file "fresh" were made by the first round of the loop above. The
  // refusals depend on it, as otherwise pack could fail over a missing application.
  const std::string app = scratch_ / "app-fresh";
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.reason);
    std::vector<std::string> argv{vandolinBinary(), "pack", app, "-o", scratch_ / "refused.run", "--main", "fresh"};
    argv.insert(argv.end(), r.options.begin(), r.options.end());
    auto result = runProcess(argv);
    EXPECT_TRUE(isRefusal(result, scratch_ / "refused.run")) << result.describe();
    EXPECT_TRUE(result.err.starts_with("vandolin: " + r.reason)) << result.err;
  }
}

// Runs a crashing program first without and then with VANDOLIN_DEBUG, comparing all of standard
// error each time, and then starts another program to see that its sweep spares the kept tree.
TEST_F(RunEnvironment, ADebugRunExplainsItselfAndKeepsTheTree) {
  const std::string segfault = pack(SEGFAULT_PROGRAM, "segfault");
  const std::string probe = pack(ENV_PROBE, "probe");
  const std::string cache = scratch_ / "cache";
  auto quiet = runProcess({segfault}, withEnv({{"XDG_CACHE_HOME", cache}}));
  // A program killed by a signal is reported as 128 plus the signal's number: 139 for SIGSEGV,
  // which is 11.
  EXPECT_EQ(quiet.exitCode(), 128 + SIGSEGV);
  EXPECT_EQ(quiet.err, "") << "without the variable nothing of this shows";
  EXPECT_TRUE(fs::is_empty(cache + "/vandolin"));

  // A Process object is used here because its pid is needed: the run's directory below the cache
  // is named by it.
  Process debug({segfault}, withEnv({{"XDG_CACHE_HOME", cache}, {"VANDOLIN_DEBUG", "1"}}));
  auto result = debug.finish();
  EXPECT_EQ(result.exitCode(), 128 + SIGSEGV) << result.describe();
  const std::string directory = cache + "/vandolin/" + std::to_string(debug.pid());
  // The whole text is compared, so these four lines must come in this order with nothing between
  // them.
  EXPECT_EQ(result.err, "vandolin: unpacked 1 frame on 1 thread\n"
                        "vandolin: unpacked to '" + directory + "'; running '" + directory + "/segfault'\n" +
                            "vandolin: the program died of SIGSEGV (signal 11)\n" +
                            "vandolin: kept the unpacked tree in '" + directory + "'; remove it when done\n");
  EXPECT_TRUE(fs::exists(directory + "/segfault"));
  EXPECT_FALSE(pathExists(cache + "/vandolin/." + std::to_string(debug.pid()) + ".vandolin"))
      << "without its mark no later sweep takes the kept tree for a dead run's";
  // Uses the same cache, so its sweep passes over the directory in which the first tree was kept.
  auto later = runProcess({probe}, withEnv({{"XDG_CACHE_HOME", cache}, {"VANDOLIN_DEBUG", "1"}}));
  EXPECT_EQ(later.exitCode(), 0) << later.describe();
  EXPECT_NE(later.out.find("debug=<(unset)>"), std::string::npos) << "the variable is the launcher's alone";
  EXPECT_TRUE(fs::exists(directory + "/segfault")) << "a later run's sweep must leave it";
}

}  // namespace
