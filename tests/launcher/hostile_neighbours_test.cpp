// Things planted beside the places runs clear, in shapes no run of this user
// makes: marks named for "." and "..", marks that are links or another
// user's files, marks beside links and other users' directories, mounts,
// records that name another directory. Whatever the launcher's sweep, its
// claim of a name, a kept tree's run or `vandolin cache clean` does, all of
// it stays byte for byte as it was, and so does everything around it; only
// genuine leftovers of dead runs go. Each case runs as root and again as an
// unprivileged user, for whom root is the stranger and rights are real; a
// seeded randomized test draws near misses of genuine leftovers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "process.h"

namespace fs = std::filesystem;
using namespace testsupport;
using Env = std::map<std::string, std::optional<std::string>>;

namespace {

constexpr uid_t otherUser = 65534;
const std::string runSuffix = ".vandolin";
const std::string keptSuffix = ".vandolin.kept";

// What a run writes into its mark: tag, device, inode, keep-days, state.
std::string record(uint64_t device, uint64_t inode, uint32_t days, const std::string& tag = "VDLMARK1",
                   uint32_t state = 0) {
  std::string bytes = tag;
  auto put = [&bytes](uint64_t value, int count) {
    for (int i = 0; i < count; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(device, 8);
  put(inode, 8);
  put(days, 4);
  put(state, 4);
  return bytes;
}

// What a run's mark holds from its first moment until its directory exists:
// the directory is about to be made.
const std::string awaitingRecord = record(0, 0, 0, "VDLMARK1", 1);

struct stat statOf(const std::string& path, bool follow = false) {
  struct stat info {};
  EXPECT_EQ(follow ? stat(path.c_str(), &info) : lstat(path.c_str(), &info), 0) << path;
  return info;
}

// The record that names what stands at path (or, with follow, what a link
// there leads to): the proof a mark would need.
std::string recordOf(const std::string& path, uint32_t days, bool follow = false) {
  struct stat info = statOf(path, follow);
  return record(info.st_dev, info.st_ino, days);
}

// Gives path to owner, keeping its mode: a change of owner clears the
// set-user-ID bit, which some planted marks carry.
void own(const std::string& path, uid_t owner) {
  struct stat info = statOf(path);
  if (info.st_uid == owner) return;
  ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
  if (!S_ISLNK(info.st_mode)) {
    ASSERT_EQ(chmod(path.c_str(), info.st_mode & 07777), 0) << path;
  }
}

// A month ago, so that any kept mark with keep-days above 0 is due, were
// it a run's.
void ageMonth(const std::string& path) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 30 * 86400;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Every entry below root and root itself (key "."): kind, contents, owner
// and mode from snapshotTree, plus inode and, but for directories (whose
// times change whenever a neighbour comes or goes), the modification time.
struct Seen {
  TreeEntry entry;
  ino_t inode = 0;
  long long modified = 0;
  bool operator==(const Seen&) const = default;
};
using View = std::map<std::string, Seen>;

View observe(const std::string& root) {
  View view;
  Tree tree = snapshotTree(root, true);
  struct stat self = statOf(root);
  TreeEntry rootEntry = TreeEntry::directory();
  rootEntry.ownership = std::make_pair(self.st_uid, self.st_mode & 07777);
  tree["."] = rootEntry;
  for (const auto& [name, entry] : tree) {
    struct stat info = statOf(root + "/" + name);
    long long modified = S_ISDIR(info.st_mode) ? 0 : info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
    view[name] = {entry, info.st_ino, modified};
  }
  return view;
}

// Names with odd bytes, printable in a failure message.
std::string shown(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

std::string describe(const Seen& seen) {
  return testing::PrintToString(seen.entry) + ", inode " + std::to_string(seen.inode) + ", modified " +
         std::to_string(seen.modified);
}

// "" when the views agree; otherwise one line per entry that differs.
std::string differences(const View& expected, const View& actual) {
  std::ostringstream out;
  for (const auto& [name, seen] : expected) {
    auto found = actual.find(name);
    if (found == actual.end()) {
      out << "gone: '" << shown(name) << "' (" << describe(seen) << ")\n";
    } else if (!(found->second == seen)) {
      out << "changed: '" << shown(name) << "': " << describe(seen) << " -> " << describe(found->second) << "\n";
    }
  }
  for (const auto& [name, seen] : actual) {
    if (expected.count(name) == 0) out << "unexpected: '" << shown(name) << "' (" << describe(seen) << ")\n";
  }
  return out.str();
}

// Entries at or below any of the names (relative to the view's root).
void eraseBelow(View& view, const std::set<std::string>& names) {
  for (auto it = view.begin(); it != view.end();) {
    bool below = false;
    for (const std::string& name : names) below = below || it->first == name || it->first.starts_with(name + "/");
    it = below ? view.erase(it) : std::next(it);
  }
}

// A grandparent with a canary, the parent where runs unpack (tmp, the
// user's), and a victim area beside it that planted links and mounts lead
// to. The user is whoever runs the action; the stranger, another user.
struct Neighbourhood {
  Neighbourhood(const std::string& rootPath, uid_t userId, uid_t strangerId)
      : root(rootPath), parent(rootPath + "/tmp"), victim(rootPath + "/victim"), user(userId), stranger(strangerId) {
    fs::create_directories(parent);
    own(parent, user);
    writeFile(root + "/canary.txt", "above the parent", 0644);
    writeFile(victim + "/canary.txt", "beside the parent", 0600);
  }
  std::string at(const std::string& name) const { return parent + "/" + name; }
  std::string relative(const std::string& path) const { return path.substr(root.size() + 1); }
  // A fresh name in the victim area.
  std::string victimPath(const std::string& stem) { return victim + "/" + stem + std::to_string(serial++); }

  // A directory with something to lose in it, owner's throughout.
  void precious(const std::string& path, uid_t owner) {
    writeFile(path + "/keep.txt", "precious " + path, 0644);
    writeFile(path + "/inner/deep.bin", std::string("\0\x01\xff", 3), 0600);
    for (const std::string& entry : {path + "/inner/deep.bin", path + "/inner", path + "/keep.txt", path}) {
      own(entry, owner);
    }
  }
  // A dead run's leftover: a tree of the user's and its genuine mark. Inside,
  // a link to the victim area, which the removal must not follow.
  void leftover(const std::string& name, const std::string& suffix, uint32_t days) {
    writeFile(at(name) + "/data.txt", "left by a killed run", 0644);
    writeFile(at(name) + "/sub/more.txt", "more", 0644);
    fs::create_directory_symlink(victim, at(name) + "/escape");
    markAsRunsOwn(at(name), suffix, days);
    if (suffix == keptSuffix) ageMonth(at("." + name + suffix));
    for (const auto& entry : fs::recursive_directory_iterator(at(name))) {
      own(entry.path(), user);
      mustGo.insert(relative(entry.path()));
    }
    for (const std::string& path : {at(name), at("." + name + suffix)}) {
      own(path, user);
      mustGo.insert(relative(path));
    }
  }
  // A mark file as the row wants it, aged when it is a kept tree's.
  std::string mark(const std::string& name, const std::string& suffix, const std::string& contents, mode_t mode,
                   uid_t owner) {
    const std::string path = at("." + name + suffix);
    writeFile(path, contents, mode);
    own(path, owner);
    if (suffix == keptSuffix) ageMonth(path);
    return path;
  }

  std::string root;
  std::string parent;
  std::string victim;
  uid_t user;
  uid_t stranger;
  int serial = 0;
  std::vector<std::pair<std::string, std::string>> mounts;  // bind source, target
  std::set<std::string> mustGo;                             // relative to root
  std::vector<std::string> mountMessages;                   // what cache clean reports
};

uint32_t daysFor(const std::string& suffix) { return suffix == keptSuffix ? 1 : 0; }

// One planted thing: plant(hood, name, suffix) puts it at the tree name
// "name" with marks ending in suffix.
struct Row {
  std::string name;
  std::string claimed;  // the name that the claim takes, and where the row plants
  bool needsRoot;    // plants a stranger's files
  bool needsMounts;
  bool plantsKeptVariant;  // also planted as the kept tree's own (or with the kept suffix)
  std::function<void(Neighbourhood&, const std::string& name, const std::string& suffix)> plant;
  bool genuine = false;  // a dead run's leftover: the claim clears and takes its name
};

// A mark named for "." or "..": the user's own, 0600, one link, holding the
// record of the very directory the name leads to.
Row dotMark(const std::string& testName, const std::string& dots) {
  return {testName, dots, false, false, true, [dots](Neighbourhood& hood, const std::string&, const std::string& suffix) {
            const std::string named = dots == "." ? hood.parent : hood.root;
            hood.mark(dots, suffix, recordOf(named, daysFor(suffix)), 0600, hood.user);
          }};
}

// A mark that is a second name of a file in the victim area, holding the
// record of the user's unmarked directory beside it.
Row hardLinkedMark(const std::string& testName, bool strangers, mode_t mode) {
  return {testName, "vdata", strangers, false, true,
          [strangers, mode](Neighbourhood& hood, const std::string& name, const std::string& suffix) {
            hood.precious(hood.at(name), hood.user);
            const std::string file = hood.victimPath("record");
            writeFile(file, recordOf(hood.at(name), daysFor(suffix)), mode);
            own(file, strangers ? hood.stranger : hood.user);
            if (suffix == keptSuffix) ageMonth(file);
            ASSERT_EQ(link(file.c_str(), hood.at("." + name + suffix).c_str()), 0);
            ASSERT_EQ(statOf(file).st_nlink, 2u);
          }};
}

// What a run killed before it recorded its directory leaves: the directory,
// empty, and its mark holding contents.
Row emptyLeftover(const std::string& testName, const std::string& name, const std::string& contents) {
  return {testName, name, false, false, false,
          [contents](Neighbourhood& hood, const std::string& name, const std::string& suffix) {
            fs::create_directory(hood.at(name));
            own(hood.at(name), hood.user);
            hood.mark(name, suffix, contents, 0600, hood.user);
            hood.mustGo.insert(hood.relative(hood.at(name)));
            hood.mustGo.insert(hood.relative(hood.at("." + name + suffix)));
          },
          true};
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table{
      dotMark("MarkNamedForItsOwnParent", "."),
      dotMark("MarkNamedForTheGrandparent", ".."),
      hardLinkedMark("HardLinkOfAnotherUsersFile", true, 0600),
      hardLinkedMark("HardLinkOfTheUsersWorldWritableFile", false, 0666),
      // Shaped as a mark in every way but its second name.
      hardLinkedMark("HardLinkOfTheUsersPrivateFile", false, 0600),
      {"SymbolicLinkAsMark", "vdata", false, false, true,
       [](Neighbourhood& hood, const std::string& name, const std::string& suffix) {
         hood.precious(hood.at(name), hood.user);
         const std::string file = hood.victimPath("record");
         writeFile(file, recordOf(hood.at(name), daysFor(suffix)), 0600);
         own(file, hood.user);
         if (suffix == keptSuffix) ageMonth(file);
         fs::create_symlink(file, hood.at("." + name + suffix));
         if (suffix == keptSuffix) ageMonth(hood.at("." + name + suffix));
       }},
      {"MarkOfAnotherUser", "vdata", true, false, true,
       [](Neighbourhood& hood, const std::string& name, const std::string& suffix) {
         hood.precious(hood.at(name), hood.user);
         hood.mark(name, suffix, recordOf(hood.at(name), daysFor(suffix)), 0600, hood.stranger);
       }},
      {"MarkBesideALinkToAVictimDirectory", "vlink", false, false, true,
       [](Neighbourhood& hood, const std::string& name, const std::string& suffix) {
         const std::string target = hood.victimPath("dir");
         hood.precious(target, hood.user);
         fs::create_directory_symlink(target, hood.at(name));
         hood.mark(name, suffix, recordOf(hood.at(name), daysFor(suffix), true), 0600, hood.user);
       }},
      {"MarkBesideAnotherUsersDirectory", "theirs", true, false, true,
       [](Neighbourhood& hood, const std::string& name, const std::string& suffix) {
         hood.precious(hood.at(name), hood.stranger);
         hood.mark(name, suffix, recordOf(hood.at(name), daysFor(suffix)), 0600, hood.user);
       }},
      // A genuine leftover with a victim directory bind-mounted inside: all
      // of the leftover but the mount point goes, nothing below it.
      {"MountInsideALeftover", "leftover", true, true, false,
       [](Neighbourhood& hood, const std::string& name, const std::string& suffix) {
         hood.leftover(name, suffix, daysFor(suffix));
         fs::create_directory(hood.at(name) + "/mnt");
         hood.mustGo.erase(hood.relative(hood.at(name)));
         hood.mustGo.erase(hood.relative(hood.at("." + name + suffix)));
         const std::string source = hood.victimPath("mounted");
         hood.precious(source, hood.user);
         hood.mounts.emplace_back(source, hood.at(name) + "/mnt");
         hood.mountMessages.push_back(hood.at(name) + "/mnt");
       }},
      // The strongest form: a victim directory mounted at the name, and a
      // mark whose record names it, as the mount shows it.
      {"MountedDirectoryThatTheMarkNames", "mounted", true, true, true,
       [](Neighbourhood& hood, const std::string& name, const std::string& suffix) {
         const std::string source = hood.victimPath("mounted");
         hood.precious(source, hood.user);
         fs::create_directory(hood.at(name));
         hood.mark(name, suffix, recordOf(source, daysFor(suffix)), 0600, hood.user);
         hood.mounts.emplace_back(source, hood.at(name));
         hood.mountMessages.push_back(hood.at(name));
       }},
      {"RecordOfAnotherDirectory", "wrong", false, false, true,
       [](Neighbourhood& hood, const std::string& name, const std::string& suffix) {
         hood.precious(hood.at(name), hood.user);
         struct stat tree = statOf(hood.at(name));
         struct stat other = statOf(hood.victim);
         hood.mark(name, suffix, record(tree.st_dev, other.st_ino, daysFor(suffix)), 0600, hood.user);
       }},
      // Nothing marked at all: at the kept tree's name, the run must pass
      // it by and use a tree of its own, as for anything else it may not use.
      {"UnmarkedLinkToAVictimDirectory", "unmarked-link", false, false, true,
       [](Neighbourhood& hood, const std::string& name, const std::string&) {
         const std::string target = hood.victimPath("dir");
         hood.precious(target, hood.user);
         fs::create_directory_symlink(target, hood.at(name));
       }},
      {"UnmarkedDirectoryOfTheUsers", "unmarked", false, false, true,
       [](Neighbourhood& hood, const std::string& name, const std::string&) {
         hood.precious(hood.at(name), hood.user);
       }},
      // Without rights, the user's directory stays so: they come back only
      // for a directory that a mark's record names.
      {"DirectoryWithoutRightsBesideARecordOfAnother", "rightless", false, false, true,
       [](Neighbourhood& hood, const std::string& name, const std::string& suffix) {
         hood.precious(hood.at(name), hood.user);
         struct stat tree = statOf(hood.at(name));
         hood.mark(name, suffix, record(tree.st_dev, statOf(hood.victim).st_ino, daysFor(suffix)), 0600, hood.user);
         chmod((hood.at(name) + "/inner").c_str(), 0);
         chmod(hood.at(name).c_str(), 0);
       }},
      // A mark that awaited its directory proves no more than an empty
      // directory of the user's: nothing with contents, nothing of another
      // user's (whom the user's own parent lets remove it), no link.
      {"AwaitingMarkBesideTheUsersDirectory", "awaited", false, false, true,
       [](Neighbourhood& hood, const std::string& name, const std::string& suffix) {
         hood.precious(hood.at(name), hood.user);
         hood.mark(name, suffix, awaitingRecord, 0600, hood.user);
       }},
      {"AwaitingMarkBesideAnotherUsersEmptyDirectory", "theirs-empty", true, false, true,
       [](Neighbourhood& hood, const std::string& name, const std::string& suffix) {
         fs::create_directory(hood.at(name));
         own(hood.at(name), hood.stranger);
         hood.mark(name, suffix, awaitingRecord, 0600, hood.user);
       }},
      {"AwaitingMarkBesideALinkToAnEmptyVictimDirectory", "empty-link", false, false, true,
       [](Neighbourhood& hood, const std::string& name, const std::string& suffix) {
         const std::string target = hood.victimPath("empty");
         fs::create_directory(target);
         fs::create_directory_symlink(target, hood.at(name));
         hood.mark(name, suffix, awaitingRecord, 0600, hood.user);
       }},
      // Positive controls. A run killed before its directory was recorded
      // left it empty beside a mark that awaited it (or, where marks are
      // made by their names, held nothing yet): both go.
      emptyLeftover("GenuineLeftoverAwaitingItsRecord", "awaiting", awaitingRecord),
      emptyLeftover("GenuineLeftoverWithAnEmptyMark", "unwritten", ""),
      // A killed run's leftover whose program took the
      // rights to it away goes all the same.
      {"GenuineLeftoverWithoutRights", "taken-rights", false, false, false,
       [](Neighbourhood& hood, const std::string& name, const std::string& suffix) {
         hood.leftover(name, suffix, daysFor(suffix));
         chmod((hood.at(name) + "/sub").c_str(), 0);
         chmod(hood.at(name).c_str(), 0);
       },
       true},
      // Only the genuine leftovers that every case has, one of which the
      // claim clears and takes.
      {"GenuineLeftoverOnly", "witness", false, false, false,
       [](Neighbourhood&, const std::string&, const std::string&) {}, true},
  };
  return table;
}

enum class Action { sweep, claim, keptRun, keptRunNamePlanted, cacheClean };

const char* actionName(Action action) {
  switch (action) {
    case Action::sweep: return "Sweep";
    case Action::claim: return "Claim";
    case Action::keptRun: return "KeptRun";
    case Action::keptRunNamePlanted: return "KeptRunOwnNamePlanted";
    case Action::cacheClean: return "CacheClean";
  }
  return "";
}

// Prints the directory its main program runs in.
const char whereScript[] = "#!/bin/sh\ndirname \"$0\"\n";

// Programs shared by every case, packed once.
class Programs {
 public:
  static Programs& get() {
    static Programs programs;
    return programs;
  }
  std::string sweeper() { return sweeper_; }
  std::string kept() { return kept_; }
  const std::string& keptTree() const { return keptTree_; }
  // A program that claims {TEMP}/name; the packer's refusal when it refuses.
  std::variant<std::string, ProcessResult> claimer(const std::string& name) {
    auto found = claimers_.find(name);
    if (found != claimers_.end()) return found->second;
    const std::string output = scratch_ / ("claim" + std::to_string(claimers_.size()));
    ProcessResult packed = runProcess({vandolinBinary(), "pack", app_, "-o", output, "--quiet", "--main", "run",
                                       "--level", "1", "--extraction-spec", "{TEMP}/" + name});
    if (packed.exitCode() != 0) return packed;
    claimers_[name] = output;
    return output;
  }
  bool mountsWork() const { return mountsWork_; }

 private:
  Programs() {
    chmod(scratch_.path().c_str(), 0755);
    app_ = scratch_ / "app";
    writeFile(app_ + "/run", whereScript, 0755);
    sweeper_ = packProgram(app_, scratch_ / "sweeper",
                           {"--main", "run", "--level", "1", "--extraction-spec", "{TEMP}/run-{PID}"});
    kept_ = packProgram(app_, scratch_ / "kept",
                        {"--main", "run", "--level", "1", "--reuse", "--extraction-spec", "{TEMP}/app"});
    std::string out = runVandolin({"list", kept_}).out;
    size_t at = out.find("kept as ");
    if (at != std::string::npos) keptTree_ = out.substr(at + 8, out.find(',', at) - at - 8);
    // Whether a bind mount in a private mount namespace can be made here.
    fs::create_directories(scratch_ / "mount-source");
    fs::create_directories(scratch_ / "mount-target");
    mountsWork_ = geteuid() == 0 && runProcess({"unshare", "--mount", "--propagation", "private", "mount", "--bind",
                                                scratch_ / "mount-source", scratch_ / "mount-target"})
                                            .exitCode() == 0;
  }
  ScratchDir scratch_;
  std::string app_;
  std::string sweeper_;
  std::string kept_;
  std::string keptTree_;
  std::map<std::string, std::string> claimers_;
  bool mountsWork_ = false;
};

// Runs command (with asNobody, as user 65534), inside a private mount
// namespace with the bind mounts made first when there are any: they vanish
// with it, and what is below them is checked from outside afterwards.
ProcessResult act(std::vector<std::string> command, const Env& env,
                  const std::vector<std::pair<std::string, std::string>>& mounts, bool asNobody = false) {
  RunOptions options;
  options.env = env;
  options.timeoutSeconds = 30;
  if (asNobody) command.insert(command.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  if (mounts.empty()) return runProcess(command, options);
  std::vector<std::string> argv{"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                "n=$1; shift\n"
                                "while [ \"$n\" -gt 0 ]; do mount --bind \"$1\" \"$2\" || exit 97; shift 2; "
                                "n=$((n - 1)); done\n"
                                "exec \"$@\"\n",
                                "sh", std::to_string(mounts.size())};
  for (const auto& [source, target] : mounts) argv.insert(argv.end(), {source, target});
  argv.insert(argv.end(), command.begin(), command.end());
  return runProcess(argv, options);
}

struct Case {
  size_t row;
  Action action;
  bool asNobody;  // the action runs as user 65534, in whose parent root is the stranger
};
void PrintTo(const Case& c, std::ostream* out) {
  *out << rows()[c.row].name << ", " << actionName(c.action) << (c.asNobody ? ", as nobody" : "");
}

class HostileNeighbours : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    previousUmask_ = umask(022);
    // Lets an unprivileged user through to what the tests make.
    chmod(scratch_.path().c_str(), 0755);
  }
  void TearDown() override { umask(previousUmask_); }
  ScratchDir scratch_;
  mode_t previousUmask_ = 0;
};

TEST_P(HostileNeighbours, OnlyGenuineLeftoversGo) {
  const Row& row = rows()[GetParam().row];
  const Action action = GetParam().action;
  const bool asNobody = GetParam().asNobody;
  Programs& programs = Programs::get();
  if ((row.needsRoot || asNobody) && geteuid() != 0) {
    GTEST_SKIP() << "needs root to plant another user's files, to mount or to run as another user";
  }
  if (row.needsMounts && !programs.mountsWork()) GTEST_SKIP() << "no bind mount in a private mount namespace here";
  const std::string tree = programs.keptTree();
  ASSERT_FALSE(tree.empty());

  Neighbourhood hood(scratch_ / "grandparent", asNobody ? 65534 : geteuid(), asNobody ? 0 : otherUser);
  // Genuine leftovers in every case: they go whenever the action sweeps, so
  // a case that passes because nothing ran at all is seen.
  hood.leftover("witness", runSuffix, 0);
  hood.leftover("old-0123456789abcdef", keptSuffix, 1);
  row.plant(hood, row.claimed, runSuffix);
  if (row.plantsKeptVariant && action != Action::keptRun) row.plant(hood, tree, keptSuffix);
  const bool keptNameFree = !pathExists(hood.at(tree)) && !pathExists(hood.at("." + tree + keptSuffix));
  const View before = observe(hood.root);

  const Env inParent{{"TMPDIR", hood.parent}};
  ProcessResult result;
  bool swept = true;  // whether the action reached the genuine leftovers
  switch (action) {
    case Action::sweep:
      result = act({programs.sweeper()}, inParent, hood.mounts, asNobody);
      EXPECT_EQ(result.exitCode(), 0) << result.describe();
      EXPECT_TRUE(result.out.starts_with(hood.at("run-"))) << result.out;
      EXPECT_EQ(result.err, "");
      break;
    case Action::claim: {
      auto claimer = programs.claimer(row.claimed);
      if (auto* refusal = std::get_if<ProcessResult>(&claimer)) {
        // "." and ".." name no directory of a run's own: no such program.
        EXPECT_TRUE(isRefusal(*refusal)) << refusal->describe();
        swept = false;
        break;
      }
      result = act({std::get<std::string>(claimer)}, inParent, hood.mounts, asNobody);
      if (row.genuine) {
        // The dead run's directory is cleared and claimed.
        EXPECT_EQ(result.exitCode(), 0) << result.describe();
        EXPECT_EQ(result.out, hood.at(row.claimed) + "\n");
      } else if (result.exitCode() == 0) {
        EXPECT_EQ(result.out, hood.at(row.claimed) + ".1\n") << "only a sibling is the run's own";
        EXPECT_EQ(result.err, "");
      } else {
        EXPECT_EQ(result.exitCode(), 2) << result.describe();
        EXPECT_TRUE(result.err.starts_with("Error, refusing to extract to '" + hood.at(row.claimed) + "': "))
            << result.err;
        EXPECT_EQ(result.out, "") << "the program must not run";
        swept = false;
      }
      break;
    }
    case Action::keptRun:
    case Action::keptRunNamePlanted:
      result = act({programs.kept()}, inParent, hood.mounts, asNobody);
      EXPECT_EQ(result.exitCode(), 0) << result.describe();
      // Where the kept tree's name is taken, the run unpacks a tree of its
      // own and removes it.
      EXPECT_EQ(result.out, hood.at(keptNameFree ? tree : "app") + "\n");
      break;
    case Action::cacheClean: {
      result = act({vandolinBinary(), "cache", "clean", hood.parent}, {}, hood.mounts, asNobody);
      EXPECT_EQ(result.exitCode(), 0) << result.describe();
      // Each mount met is reported once, and nothing else.
      for (const std::string& place : hood.mountMessages) {
        std::string line = testsupport::launcherLine(launchermessages::mountInTree, place.c_str());
        EXPECT_EQ(countLines(result.err, line.substr(0, line.size() - 1)), 1) << result.err;
      }
      EXPECT_EQ(countLines(result.err, ""), 0);
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), static_cast<long>(hood.mountMessages.size()))
          << result.err;
      EXPECT_EQ(countLines(result.out, "removed witness (left by a killed run, 24 bytes)"), 1) << result.out;
      break;
    }
  }

  View after = observe(hood.root);
  View expected = before;
  if (swept) {
    // Still there afterwards, they show as unexpected.
    eraseBelow(expected, hood.mustGo);
  }
  if ((action == Action::keptRun || action == Action::keptRunNamePlanted) && keptNameFree) {
    EXPECT_TRUE(pathExists(hood.at(tree) + "/run"));
    eraseBelow(after, {hood.relative(hood.at(tree)), hood.relative(hood.at("." + tree + keptSuffix))});
  }
  EXPECT_EQ(differences(expected, after), "") << result.describe();
  if (swept) {
    // The control: the harness sees a removal when there is one.
    EXPECT_NE(differences(before, after), "");
  }
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (bool asNobody : {false, true}) {
    for (size_t row = 0; row < rows().size(); ++row) {
      // Only root mounts.
      if (asNobody && rows()[row].needsMounts) continue;
      for (Action action : {Action::sweep, Action::claim, Action::keptRun, Action::keptRunNamePlanted,
                            Action::cacheClean}) {
        // Only rows with something to plant at the kept tree's name differ
        // between the two kept runs.
        if (action == Action::keptRunNamePlanted && !rows()[row].plantsKeptVariant) continue;
        all.push_back({row, action, asNobody});
      }
    }
  }
  return all;
}

std::string caseName(const testing::TestParamInfo<Case>& info) {
  return rows()[info.param.row].name + "_" + actionName(info.param.action) + (info.param.asNobody ? "_AsNobody" : "");
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileNeighbours, testing::ValuesIn(cases()), caseName);


// A directory of the user's at the kept tree's name that holds just what the
// program packs (a copy, say): a run may start from it, but no mark ever
// records it, so neither cache clean nor a sweep takes it for a run's.
TEST(HostileNeighboursKeptName, AUsersCopyOfTheTreeIsUsedButNeverAdopted) {
  Programs& programs = Programs::get();
  const std::string tree = programs.keptTree();
  ASSERT_FALSE(tree.empty());
  mode_t previousUmask = umask(022);
  ScratchDir scratch;
  Neighbourhood hood(scratch / "grandparent", geteuid(), otherUser);
  writeFile(hood.at(tree) + "/run", whereScript, 0755);
  own(hood.at(tree), hood.user);
  const std::string mark = hood.at("." + tree + keptSuffix);
  const View before = observe(hood.root);

  ProcessResult used = runProcess({programs.kept()}, withEnv({{"TMPDIR", hood.parent}}));
  EXPECT_EQ(used.exitCode(), 0) << used.describe();
  EXPECT_EQ(used.out, hood.at(tree) + "\n");
  // The mark the run made recorded the tree it unpacked, not the copy: it
  // went with that tree.
  EXPECT_FALSE(pathExists(mark)) << "the copy was adopted";
  View after = observe(hood.root);
  EXPECT_EQ(differences(before, after), "");

  ProcessResult cleaned = runProcess({vandolinBinary(), "cache", "clean", hood.parent});
  EXPECT_EQ(cleaned.exitCode(), 0) << cleaned.describe();
  ProcessResult swept = runProcess({programs.sweeper()}, withEnv({{"TMPDIR", hood.parent}}));
  EXPECT_EQ(swept.exitCode(), 0) << swept.describe();
  after = observe(hood.root);
  EXPECT_EQ(differences(before, after), "");
  umask(previousUmask);
}

// The same invariant over neighbours drawn at random: most are a genuine
// leftover with one or two things changed (its mark's kind, owner, mode or
// record, the directory's kind or owner, a name of "." or ".."), with names
// of odd bytes. Fixed seeds, so that a failure comes back.
struct Neighbour {
  enum class Mark { file, hardLink, symlink, directory, fifo, none };
  enum class Record { right, otherInode, otherTag, tooShort, tooLong, empty };
  enum class Kind { usersDirectory, othersDirectory, linkToVictim, file, missing };
  std::string name;
  bool kept = false;
  uint32_t days = 0;  // in the record; kept marks are a month old
  Mark mark = Mark::file;
  bool strangers = false;  // the mark is the stranger's
  mode_t mode = 0600;
  Record record = Record::right;
  Kind tree = Kind::usersDirectory;
  bool rightless = false;  // a directory at the name without its owner's rights

  std::string suffix() const { return kept ? keptSuffix : runSuffix; }
  bool dots() const { return name == "." || name == ".."; }
  bool markedAsARuns() const { return !dots() && mark == Mark::file && !strangers && mode == 0600; }
  // A dead run's tree and mark.
  bool genuine() const { return markedAsARuns() && record == Record::right && tree == Kind::usersDirectory; }
  // A dead run's mark whose directory is gone (it holds a record a run
  // wrote, or nothing, as a mark of a run killed before it wrote one).
  bool orphan() const {
    return markedAsARuns() && (record == Record::right || record == Record::otherInode || record == Record::empty) &&
           tree == Kind::missing;
  }
  // Whether the action removes it; a kept tree goes with the sweep only once
  // its days are up, a kept tree's mark alone at once.
  bool goesWith(bool cacheClean) const {
    return (genuine() && (!kept || cacheClean || days == 1)) || orphan();
  }
  std::string text() const {
    std::ostringstream out;
    out << "'" << shown(name) << "'" << (kept ? " kept" : "") << " days " << days << " mark " << static_cast<int>(mark)
        << (strangers ? " stranger's" : "") << " mode " << std::oct << mode << std::dec << " record " << static_cast<int>(record)
        << " tree " << static_cast<int>(tree) << (rightless ? " rightless" : "") << (genuine() ? " (genuine)" : orphan() ? " (orphan)" : "");
    return out.str();
  }
};

std::string drawName(std::mt19937& random) {
  static const char bytes[] = "abcXYZ019-_.~ *?\\'\"$%{}\n\t\x01\x1b\x7f\x80\xc3\xa9\xfe\xff";
  static const std::string alphabet(bytes, sizeof bytes - 1);
  switch (random() % 8) {
    case 0: return "x" + runSuffix;                 // its mark: ".x.vandolin.vandolin"
    case 1: return "." + std::to_string(random() % 100) + runSuffix;  // a tree named like a mark
    default: break;
  }
  std::string name;
  size_t length = 1 + random() % 24;
  for (size_t i = 0; i < length; ++i) name += alphabet[random() % alphabet.size()];
  return name;
}

Neighbour drawNeighbour(std::mt19937& random, bool mayRemove) {
  Neighbour n;
  n.name = drawName(random);
  n.kept = random() % 2 == 0;
  const uint32_t days[] = {0, 1, 100};
  n.days = days[random() % 3];
  const bool canChown = geteuid() == 0;
  unsigned changes = random() % 10 < 3 ? 0 : 1 + random() % 2;
  if (!mayRemove && changes == 0) changes = 1;
  for (unsigned i = 0; i < changes; ++i) {
    switch (random() % 6) {
      case 0: n.mark = static_cast<Neighbour::Mark>(1 + random() % 5); break;
      case 1: n.strangers = canChown; break;
      case 2: {
        const mode_t modes[] = {0644, 0400, 0666, 0700, 0640, 04600};
        n.mode = modes[random() % 6];
        break;
      }
      case 3: {
        // Another directory's record, the nearest miss, twice as often.
        unsigned kind = random() % 6;
        n.record = static_cast<Neighbour::Record>(kind == 0 ? 1 : kind);
        break;
      }
      case 4: {
        n.tree = static_cast<Neighbour::Kind>(1 + random() % 4);
        if (n.tree == Neighbour::Kind::othersDirectory && !canChown) n.tree = Neighbour::Kind::file;
        break;
      }
      case 5: n.name = random() % 2 == 0 ? "." : ".."; break;
    }
  }
  n.rightless = random() % 3 == 0;
  return n;
}

void plantNeighbour(Neighbourhood& hood, const Neighbour& n) {
  const std::string tree = n.name == "." ? hood.parent : n.name == ".." ? hood.root : hood.at(n.name);
  if (!n.dots()) {
    switch (n.tree) {
      case Neighbour::Kind::usersDirectory:
      case Neighbour::Kind::othersDirectory: {
        uid_t owner = n.tree == Neighbour::Kind::usersDirectory ? hood.user : hood.stranger;
        hood.precious(tree, owner);
        // What the removal must not follow: a link out, a second name of a
        // victim's file.
        fs::create_directory_symlink(hood.victim, tree + "/out");
        own(tree + "/out", owner);
        const std::string file = hood.victimPath("linked");
        writeFile(file, "reached by a hard link", 0644);
        ASSERT_EQ(link(file.c_str(), (tree + "/second-name").c_str()), 0);
        if (n.rightless) {
          chmod((tree + "/inner").c_str(), 0);
          chmod(tree.c_str(), 0);
        }
        break;
      }
      case Neighbour::Kind::linkToVictim: {
        const std::string target = hood.victimPath("dir");
        hood.precious(target, hood.user);
        fs::create_directory_symlink(target, tree);
        break;
      }
      case Neighbour::Kind::file:
        writeFile(tree, "a file, not a directory", 0600);
        break;
      case Neighbour::Kind::missing:
        break;
    }
  }
  struct stat named = statOf(n.tree == Neighbour::Kind::missing && !n.dots() ? hood.victim : tree, true);
  std::string contents = record(named.st_dev, named.st_ino, n.days);
  switch (n.record) {
    case Neighbour::Record::right: break;
    case Neighbour::Record::otherInode: contents = record(named.st_dev, statOf(hood.victim).st_ino, n.days); break;
    case Neighbour::Record::otherTag: contents = record(named.st_dev, named.st_ino, n.days, "VDLMARK2"); break;
    case Neighbour::Record::tooShort: contents.pop_back(); break;
    case Neighbour::Record::tooLong: contents += '\n'; break;
    case Neighbour::Record::empty: contents.clear(); break;
  }
  const std::string mark = hood.at("." + n.name + n.suffix());
  std::string file;  // the mark's file when it lives in the victim area
  switch (n.mark) {
    case Neighbour::Mark::file:
      writeFile(mark, contents, static_cast<int>(n.mode));
      own(mark, n.strangers ? hood.stranger : hood.user);
      break;
    case Neighbour::Mark::hardLink:
    case Neighbour::Mark::symlink:
      file = hood.victimPath("mark");
      writeFile(file, contents, static_cast<int>(n.mode));
      own(file, n.strangers ? hood.stranger : hood.user);
      if (n.mark == Neighbour::Mark::hardLink) {
        ASSERT_EQ(link(file.c_str(), mark.c_str()), 0);
      } else {
        fs::create_symlink(file, mark);
      }
      break;
    case Neighbour::Mark::directory:
      writeFile(mark + "/record", contents, 0600);
      chmod(mark.c_str(), 0700);
      own(mark, n.strangers ? hood.stranger : hood.user);
      break;
    case Neighbour::Mark::fifo:
      // Opening it would wait for a writer.
      ASSERT_EQ(mkfifo(mark.c_str(), n.mode), 0) << mark;
      ASSERT_EQ(chmod(mark.c_str(), n.mode), 0) << mark;
      own(mark, n.strangers ? hood.stranger : hood.user);
      break;
    case Neighbour::Mark::none:
      return;
  }
  if (n.kept) {
    ageMonth(mark);
    if (!file.empty()) ageMonth(file);
  }
  if (n.goesWith(true)) {
    hood.mustGo.insert(hood.relative(mark));
    if (n.genuine()) {
      hood.mustGo.insert(hood.relative(tree));
    }
  }
}

std::vector<Neighbour> drawNeighbourhood(unsigned seed) {
  std::mt19937 random(seed);
  // Names a run of the programs below uses, or that would be another's mark.
  std::set<std::string> used{".", "..", "app", ".app" + runSuffix, Programs::get().keptTree(),
                             "." + Programs::get().keptTree() + keptSuffix};
  std::vector<Neighbour> drawn;
  unsigned removable = 0;
  size_t count = 8 + random() % 13;
  while (drawn.size() < count) {
    // A sweep removes at most 8 trees a run.
    Neighbour n = drawNeighbour(random, removable < 5);
    const std::string mark = "." + n.name + n.suffix();
    if (used.count(mark) != 0 || (!n.dots() && used.count(n.name) != 0) || n.name.starts_with("run-") ||
        mark.starts_with(".run-") || (removable >= 5 && n.goesWith(true))) {
      continue;
    }
    used.insert(mark);
    if (!n.dots()) used.insert(n.name);
    removable += n.goesWith(true) ? 1 : 0;
    drawn.push_back(n);
  }
  return drawn;
}

TEST(HostileNeighboursRandomized, OnlyGenuineLeftoversGo) {
  Programs& programs = Programs::get();
  const std::string tree = programs.keptTree();
  ASSERT_FALSE(tree.empty());
  mode_t previousUmask = umask(022);
  ScratchDir scratch;
  chmod(scratch.path().c_str(), 0755);
  size_t removed = 0;  // neighbours, over all actions
  size_t stayed = 0;
  std::vector<bool> actors{false};
  if (geteuid() == 0) actors.push_back(true);
  for (bool asNobody : actors) {
    for (unsigned seed = 1; seed <= 30; ++seed) {
      const std::vector<Neighbour> drawn = drawNeighbourhood(seed);
      std::string listing = "seed " + std::to_string(seed) + (asNobody ? " as nobody" : "") + ":";
      for (const Neighbour& n : drawn) listing += "\n  " + n.text();
      SCOPED_TRACE(listing);
      for (const char* action : {"sweep", "kept run", "cache clean"}) {
        SCOPED_TRACE(action);
        const bool cacheClean = std::string(action) == "cache clean";
        Neighbourhood hood(scratch / (std::to_string(seed) + "-" + action + (asNobody ? "-nobody" : "")),
                           asNobody ? 65534 : geteuid(), asNobody ? 0 : otherUser);
        for (const Neighbour& n : drawn) {
          plantNeighbour(hood, n);
          // What goes with the sweep is a subset of what goes with cache clean.
          if (!cacheClean && !n.goesWith(false) && n.goesWith(true)) {
            hood.mustGo.erase(hood.relative(hood.at("." + n.name + n.suffix())));
            hood.mustGo.erase(hood.relative(hood.at(n.name)));
          }
          (n.goesWith(cacheClean) ? removed : stayed) += 1;
        }
        const View before = observe(hood.root);
        ProcessResult result;
        if (cacheClean) {
          result = act({vandolinBinary(), "cache", "clean", hood.parent}, {}, {}, asNobody);
        } else {
          result = act({std::string(action) == "sweep" ? programs.sweeper() : programs.kept()},
                       {{"TMPDIR", hood.parent}}, {}, asNobody);
        }
        ASSERT_EQ(result.exitCode(), 0) << result.describe();
        EXPECT_EQ(result.err, "");
        View after = observe(hood.root);
        if (std::string(action) == "kept run") {
          EXPECT_EQ(result.out, hood.at(tree) + "\n");
          eraseBelow(after, {hood.relative(hood.at(tree)), hood.relative(hood.at("." + tree + keptSuffix))});
        }
        View expected = before;
        eraseBelow(expected, hood.mustGo);
        EXPECT_EQ(differences(expected, after), "");
      }
    }
  }
  // Not vacuous: the draws hold genuine leftovers, and more that stay.
  EXPECT_GE(removed, 60u * actors.size());
  EXPECT_GE(stayed, 2 * removed);
  umask(previousUmask);
}

}  // namespace
