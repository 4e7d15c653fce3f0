/*
 * Answers the command lines of the kernel target tools by keeping a directory tree under the
 * sandbox's config/target, where storage objects, targets, portals, ACLs and LUNs are directories
 * and the relations between them are symbolic links. A control command hands a tool's name and
 * arguments to Run, which picks the handler and returns its output, error text and exit code. The
 * handlers keep no copy of the tree in memory and look it up on disk for each call. Live sessions
 * are the exception: they are held in memory and written out to each target. Work on the tree and
 * the sessions runs under one mutex, while the module and package queries read only the
 * simulator's state.
 */
#include "sim/iscsi/module.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "sim/core/commands.h"

namespace tavsim::iscsi {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Answer = Module::Answer;

// A refusal: nothing on standard output, the text with a newline on standard error, and exit code
// 1 unless the caller gives another. Callers pass the text without a newline.
Answer Fail(std::string err, int exit = 1) { return {"", std::move(err) + "\n", exit}; }

// A file that is missing or cannot be opened reads as an empty string, so callers cannot tell it
// from an empty file.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent directories first, so callers may write into a directory such as "wwn" that
// nothing has made yet. Existing content is replaced, and an empty text leaves an empty file.
// Errors are not reported.
void Write(const fs::path& p, const std::string& text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Strips newlines and spaces from the end only. Attribute files end in a newline that must not get
// into a saved value or a path.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A name that becomes one element of a path in the tree.
bool SafeName(const std::string& s) {
  // Joining a path with an absolute one drops the left side, and ".." climbs out of the directory,
  // so names from arguments or from the saved file are checked here before they are joined. Colons
  // and dots inside a name pass, which target names and portal addresses need.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

// The text of an object's "info" file. The size stands between spaces as " Size: N ", so a reader
// can find it without matching "SectorSize: 512".
std::string Info(const std::string& file, std::int64_t bytes) {
  return fmt::format(
      "Status: ACTIVATED  Max Queue Depth: 128  SectorSize: 512  HwMaxSectors: 16384\n"
      "        TCM FILEIO ID: 0        File: {}  Size: {}  Mode: O_DSYNC Async: 1\n",
      file, bytes);
}

// key=value arguments.
bool Pairs(const std::vector<std::string>& args, std::size_t from, std::map<std::string, std::string>& out) {
  // Splits at the first equals sign: "a=b=c" gives the key "a" and the value "b=c", and "a=" gives
  // an empty value. Of two arguments with the same key the later one wins. The key must be a safe
  // name because SetValues uses it as a file name. After a false return, out may already hold the
  // pairs that came before the bad one.
  for (std::size_t i = from; i < args.size(); ++i) {
    const auto eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0 || !SafeName(args[i].substr(0, eq))) return false;
    out[args[i].substr(0, eq)] = args[i].substr(eq + 1);
  }
  return true;
}

// Paths and lookups in the target tree. It holds nothing but the root, so making one costs little
// and each answer reflects the disk at that moment. An object lies at core/fileio_N/name and a
// target at iscsi/iqn/tpgt_1. A target LUN links to an object, and a mapped LUN of an ACL links to
// a target LUN.
class Tree {
 public:
  explicit Tree(std::string root) : root_(std::move(root)) {}

  // These three only build paths and do not look whether anything is there. The caller checks the
  // name first.
  fs::path Core() const { return fs::path(root_) / "core"; }
  fs::path Target(const std::string& iqn) const { return fs::path(root_) / "iscsi" / iqn; }
  fs::path Tpg(const std::string& iqn) const { return Target(iqn) / "tpgt_1"; }

  // The object's directory, or empty.
  fs::path Object(const std::string& name) const {
    // The name alone does not tell which fileio_N holds the object, so the directories are tried
    // in turn. They are sorted as text, which puts "fileio_10" before "fileio_2". A missing core
    // directory gives no entries and so an empty path.
    std::error_code ec;
    std::vector<fs::path> hbas;
    for (const auto& e : fs::directory_iterator(Core(), ec)) hbas.push_back(e.path());
    std::ranges::sort(hbas);
    for (const auto& h : hbas) {
      if (fs::is_directory(h / name, ec)) return h / name;
    }
    return {};
  }

  // The target names in sorted order, so that output does not depend on the order in which the
  // file system lists them. Without the iscsi directory the list is empty.
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(root_) / "iscsi", ec)) out.push_back(e.path().filename());
    std::ranges::sort(out);
    return out;
  }

  // The LUN index of the target that serves the object, or -1.
  int LunOf(const std::string& iqn, const std::string& name) const {
    // Follows the links backwards: when lun/lun_3/tvx_lun points to core/fileio_0/obj, the last
    // element "obj" matches the name, and cutting the four characters "lun_" from the directory's
    // name leaves 3. The link is read but not followed, so the object need not exist for a match.
    std::error_code ec;
    for (const auto& l : fs::directory_iterator(Tpg(iqn) / "lun", ec)) {
      for (const auto& link : fs::directory_iterator(l.path(), ec)) {
        if (fs::is_symlink(link.path(), ec) && fs::read_symlink(link.path(), ec).filename() == name) {
          return std::stoi(l.path().filename().string().substr(4));
        }
      }
    }
    return -1;
  }

  // Removes the target LUN and every mapped LUN of an ACL that points to it.
  void RemoveLun(const std::string& iqn, int index) {
    // Mapped LUNs are found by what they link to, not by their own number: removing LUN 1 also
    // removes an ACL's lun_5 if its link ends in "lun_1". The storage object stays, because
    // remove_all deletes a link and not what it points to.
    std::error_code ec;
    const std::string lun = fmt::format("lun_{}", index);
    for (const auto& acl : fs::directory_iterator(Tpg(iqn) / "acls", ec)) {
      for (const auto& m : fs::directory_iterator(acl.path(), ec)) {
        for (const auto& link : fs::directory_iterator(m.path(), ec)) {
          if (fs::is_symlink(link.path(), ec) && fs::read_symlink(link.path(), ec).filename() == lun) {
            fs::remove_all(m.path(), ec);
            // The directory this loop is reading has just been removed, so the loop must end here.
            break;
          }
        }
      }
    }
    fs::remove_all(Tpg(iqn) / "lun" / lun, ec);
  }

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

Answer ObjectCreate(Tree& t, const std::vector<std::string>& a) {
  // /backstores/fileio create <name> <file> [wwn=<wwn>]
  if (a.size() < 4 || a.size() > 5 || !SafeName(a[2])) return Fail("Syntax error: create name file_or_dev [wwn=...]");
  std::error_code ec;
  // Names are unique over all fileio_N directories. LUN links are matched by the object's name
  // alone, so a second object of the same name could not be told apart.
  if (!t.Object(a[2]).empty()) return Fail(fmt::format("Storage object fileio/{} exists", a[2]));
  const fs::path file = a[3];
  // The file must already exist, as its size is read below. A relative path is refused.
  if (!file.is_absolute() || !fs::is_regular_file(file, ec)) return Fail(fmt::format("Could not open {}", a[3]));
  std::string wwn;
  if (a.size() == 5) {
    if (!a[4].starts_with("wwn=")) return Fail("Syntax error: unknown parameter " + a[4]);
    wwn = a[4].substr(4);
  }
  // Takes the lowest free number: with fileio_0 and fileio_2 present, n ends at 1. Each object
  // gets a directory of its own, which ObjectDelete relies on.
  int n = 0;
  while (fs::exists(t.Core() / fmt::format("fileio_{}", n), ec)) ++n;
  const fs::path dir = t.Core() / fmt::format("fileio_{}", n) / a[2];
  fs::create_directories(dir / "attrib", ec);
  Write(dir / "udev_path", file.string() + "\n");
  // The size is the file's size at this moment. A file that grows later keeps the old figure here
  // until "update-lun-size" writes a new one.
  Write(dir / "info", Info(file.string(), static_cast<std::int64_t>(fs::file_size(file, ec))));
  Write(dir / "attrib" / "emulate_tpu", "0\n");
  Write(dir / "attrib" / "emulate_tpws", "0\n");
  // A new object starts as "2", the value that "set-provisioning-type" writes for thin.
  Write(dir / "attrib" / "provisioning_type", "2\n");
  // The whole line, label included, is what Save stores and Restore writes back, so the label is
  // added only here.
  Write(dir / "wwn" / "vpd_unit_serial", "T10 VPD Unit Serial Number: " + wwn + "\n");
  return {fmt::format("Created fileio {} with size {}\n", a[2], fs::file_size(file, ec)), "", 0};
}

Answer ObjectDelete(Tree& t, const std::vector<std::string>& a) {
  if (a.size() != 3 || !SafeName(a[2])) return Fail("Syntax error: delete name");
  const fs::path dir = t.Object(a[2]);
  if (dir.empty()) return Fail(fmt::format("No storage object named {}.", a[2]));
  // Unmaps the object from the targets before its directory goes, so that no LUN is left linking
  // to nothing. The lookup is repeated after each removal until it gives -1.
  for (const auto& iqn : t.Targets()) {
    for (int idx = t.LunOf(iqn, a[2]); idx >= 0; idx = t.LunOf(iqn, a[2])) t.RemoveLun(iqn, idx);
  }
  std::error_code ec;
  // Removes the whole fileio_N directory, which holds this object alone, and so frees its number
  // for the next create.
  fs::remove_all(dir.parent_path(), ec);
  return {fmt::format("Deleted storage object {}.\n", a[2]), "", 0};
}

// Writes one file per pair into dir. The index from is where the pairs start: for "path set
// attribute k=v" it is 3.
Answer SetValues(const fs::path& dir, const std::vector<std::string>& a, std::size_t from) {
  std::map<std::string, std::string> kv;
  // All pairs are checked before the first write, so one bad argument leaves every value as it
  // was.
  if (!Pairs(a, from, kv)) return Fail("Syntax error: set group key=value ...");
  for (const auto& [k, v] : kv) Write(dir / k, v + "\n");
  return {"Parameter set.\n", "", 0};
}

}  // namespace

std::string Module::Root() const { return host_.sandbox().root() + "/config/target"; }

// The first argument is a path in the tool's own tree and the second a verb, with the verb's
// operands from index 2 on. Each branch handles one kind of path and returns, so a path that no
// branch knows reaches the refusal at the end. The caller holds the mutex.
Answer Module::Targetcli(const std::vector<std::string>& a) {
  Tree t(Root());
  std::error_code ec;
  // The one command without a path, so it has to come before the check for two arguments.
  if (a.size() == 1 && a[0] == "saveconfig") return Save();
  if (a.size() < 2) return Fail("Syntax error: targetcli <path> <command> [args...]");
  const std::string& path = a[0];
  const std::string& verb = a[1];
  if (path == "/backstores/fileio") {
    if (verb == "create") return ObjectCreate(t, a);
    if (verb == "delete") return ObjectDelete(t, a);
    return Fail("Command not found " + verb);
  }
  if (path.starts_with("/backstores/fileio/")) {
    // 19 is the length of "/backstores/fileio/".
    const std::string name = path.substr(19);
    // An unsafe name becomes an empty path and gets the same refusal as an object that does not
    // exist.
    const fs::path dir = SafeName(name) ? t.Object(name) : fs::path();
    if (dir.empty()) return Fail(fmt::format("No such path {}", path));
    if (verb == "set" && a.size() >= 3 && a[2] == "attribute") return SetValues(dir / "attrib", a, 3);
    return Fail("Command not found " + verb);
  }
  if (path == "/iscsi") {
    if (a.size() != 3 || !SafeName(a[2]) || !a[2].starts_with("iqn.")) return Fail("Syntax error: " + verb + " wwn");
    const fs::path dir = t.Target(a[2]);
    if (verb == "create") {
      if (fs::exists(dir, ec)) return Fail("This Target already exists in configFS");
      // The empty directories are made at once, so that a target without portals, ACLs or LUNs
      // already has its full shape.
      for (const char* sub : {"np", "acls", "lun", "attrib", "param"}) fs::create_directories(dir / "tpgt_1" / sub, ec);
      Write(dir / "tpgt_1" / "enable", "1\n");
      Write(dir / "tpgt_1" / "static_sessions", "");
      // Sessions may have been set before their target existed. They are kept in memory, and this
      // puts them into the new target's file.
      WriteSessions();
      return {fmt::format("Created target {}.\nCreated TPG 1.\n", a[2]), "", 0};
    }
    if (verb == "delete") {
      if (!fs::exists(dir, ec)) return Fail(fmt::format("No such Target in configfs: {}", a[2]));
      // Takes the target's portals, ACLs and LUNs along. The LUNs are links, so the storage
      // objects stay.
      fs::remove_all(dir, ec);
      return {fmt::format("Deleted Target {}.\n", a[2]), "", 0};
    }
    return Fail("Command not found " + verb);
  }
  if (!path.starts_with("/iscsi/")) return Fail("No such path " + path);
  // Splits the path behind "/iscsi/" (7 characters): "/iscsi/iqn.x/tpg1/luns" gives the target
  // "iqn.x" and the rest "/tpg1/luns". Without a further slash the rest is empty, which no branch
  // below accepts.
  const std::string rest = path.substr(7);
  const auto slash = rest.find('/');
  const std::string iqn = rest.substr(0, slash);
  const std::string below = slash == std::string::npos ? "" : rest.substr(slash);
  if (!SafeName(iqn) || !fs::is_directory(t.Target(iqn), ec)) return Fail("No such path " + path);
  // Commands say "tpg1" where the tree says "tpgt_1". This is the only portal group, so the number
  // is fixed in both.
  const fs::path tpg = t.Tpg(iqn);
  if (below == "/tpg1") {
    if (verb == "enable" || verb == "disable") {
      // Writes the flag whatever it was before, so enabling an enabled group succeeds too.
      Write(tpg / "enable", verb == "enable" ? "1\n" : "0\n");
      return {verb == "enable" ? "The TPGT has been enabled.\n" : "The TPGT has been disabled.\n", "", 0};
    }
    if (verb == "set" && a.size() >= 3 && a[2] == "attribute") return SetValues(tpg / "attrib", a, 3);
    if (verb == "set" && a.size() >= 3 && a[2] == "parameter") return SetValues(tpg / "param", a, 3);
    return Fail("Command not found " + verb);
  }
  if (below == "/tpg1/portals") {
    if (a.size() < 3 || a.size() > 4) return Fail("Syntax error: " + verb + " ip_address [ip_port]");
    const std::string& ip = a[2];
    const std::string port = a.size() == 4 ? a[3] : "3260";
    if (!SafeName(ip) || port.empty() || !std::ranges::all_of(port, ::isdigit)) return Fail("Invalid IP or port");
    // An IPv6 address gets brackets, so that its colons stay apart from the one before the port:
    // "fe80::1" becomes "[fe80::1]:3260". An IPv4 address is used as it is.
    const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    const fs::path dir = tpg / "np" / (host + ":" + port);
    if (verb == "create") {
      if (fs::exists(dir, ec)) return Fail("This NetworkPortal already exists in configFS");
      fs::create_directories(dir, ec);
      return {fmt::format("Created network portal {}:{}.\n", ip, port), "", 0};
    }
    if (verb == "delete") {
      // Create may leave the port to the default, but delete must name it. The count is checked
      // here because the test above lets both forms through.
      if (a.size() != 4) return Fail("Syntax error: delete ip_address ip_port");
      if (!fs::exists(dir, ec)) return Fail(fmt::format("No such NetworkPortal in configfs: {}:{}", ip, port));
      fs::remove_all(dir, ec);
      return {fmt::format("Deleted network portal {}:{}\n", ip, port), "", 0};
    }
    return Fail("Command not found " + verb);
  }
  if (below == "/tpg1/acls") {
    if (a.size() != 3 || !SafeName(a[2])) return Fail("Syntax error: " + verb + " wwn");
    const fs::path dir = tpg / "acls" / a[2];
    if (verb == "create") {
      if (fs::exists(dir, ec)) return Fail("This NodeACL already exists in configFS");
      // An ACL is just a directory named after the initiator. Its mapped LUNs become
      // subdirectories later.
      fs::create_directories(dir, ec);
      return {fmt::format("Created Node ACL for {}\n", a[2]), "", 0};
    }
    if (verb == "delete") {
      if (!fs::exists(dir, ec)) return Fail(fmt::format("No such NodeACL in configfs: {}", a[2]));
      fs::remove_all(dir, ec);
      return {fmt::format("Deleted Node ACL {}.\n", a[2]), "", 0};
    }
    return Fail("Command not found " + verb);
  }
  if (below == "/tpg1/luns") {
    if (verb == "create") {
      if (a.size() != 4 || !a[2].starts_with("/backstores/fileio/")) return Fail("Syntax error: create storage_object lun");
      const std::string name = a[2].substr(19);
      const fs::path obj = SafeName(name) ? t.Object(name) : fs::path();
      if (obj.empty()) return Fail("Invalid storage object " + a[2]);
      // A target serves an object under one number only, which is what lets LunOf give a single
      // answer. Another target may still serve the same object.
      if (t.LunOf(iqn, name) >= 0) return Fail(fmt::format("lun for storage object fileio/{} already exists", name));
      if (a[3].empty() || !std::ranges::all_of(a[3], ::isdigit)) return Fail("Invalid LUN " + a[3]);
      const fs::path dir = tpg / "lun" / ("lun_" + a[3]);
      if (fs::exists(dir, ec)) return Fail(fmt::format("LUN {} is in use", a[3]));
      fs::create_directories(dir, ec);
      // The link is the only record of which object the LUN serves. LunOf and Save read its last
      // element, so it must point to the object's directory itself.
      fs::create_directory_symlink(obj, dir / "tvx_lun", ec);
      return {fmt::format("Created LUN {}.\n", a[3]), "", 0};
    }
    if (verb == "delete") {
      if (a.size() != 3 || a[2].empty() || !std::ranges::all_of(a[2], ::isdigit)) return Fail("Syntax error: delete lun");
      if (!fs::exists(tpg / "lun" / ("lun_" + a[2]), ec)) return Fail(fmt::format("Invalid LUN {}", a[2]));
      // Also removes the mapped LUNs that point to this one, in all of the target's ACLs.
      t.RemoveLun(iqn, std::stoi(a[2]));
      return {fmt::format("Deleted LUN {}.\n", a[2]), "", 0};
    }
    return Fail("Command not found " + verb);
  }
  if (below.starts_with("/tpg1/acls/")) {
    // 11 is the length of "/tpg1/acls/". What follows must be a single safe name, so a longer path
    // is refused.
    const std::string init = below.substr(11);
    const fs::path acl = tpg / "acls" / init;
    if (!SafeName(init) || !fs::is_directory(acl, ec)) return Fail("No such path " + path);
    if (verb == "create") {
      if (a.size() != 4 || a[2].empty() || !std::ranges::all_of(a[2], ::isdigit) || !a[3].starts_with("/backstores/fileio/")) {
        return Fail("Syntax error: create mapped_lun tpg_lun_or_backstore");
      }
      const fs::path dir = acl / ("lun_" + a[2]);
      if (fs::exists(dir, ec)) return Fail("This MappedLUN already exists in configFS");
      // The command names a storage object, but the link has to go to the target LUN that serves
      // it. If the object is LUN 3, mapped LUN 1 links to lun_3: the two numbers are independent.
      // An object that this target does not serve yet cannot be mapped.
      const int idx = t.LunOf(iqn, a[3].substr(19));
      if (idx < 0) return Fail("No TPG LUN serves " + a[3]);
      fs::create_directories(dir, ec);
      fs::create_directory_symlink(tpg / "lun" / fmt::format("lun_{}", idx), dir / "tvx_mapped", ec);
      return {fmt::format("Created Mapped LUN {}.\n", a[2]), "", 0};
    }
    if (verb == "delete") {
      if (a.size() != 3) return Fail("Syntax error: delete mapped_lun");
      const fs::path dir = acl / ("lun_" + a[2]);
      if (a[2].empty() || !fs::exists(dir, ec)) return Fail("No such mappedlun in configFS");
      // Only this initiator's mapping goes, and the target LUN stays for the others.
      fs::remove_all(dir, ec);
      return {fmt::format("Deleted Mapped LUN {}.\n", a[2]), "", 0};
    }
    return Fail("Command not found " + verb);
  }
  return Fail("No such path " + path);
}

// The sub-commands of configfs.sh. Each needs its exact number of arguments, so a known name with
// a wrong count ends in the usage text and exit code 2, while a bad value gives 1. The caller
// holds the mutex, which also guards the sessions read here.
Answer Module::Script(const std::vector<std::string>& a) {
  Tree t(Root());
  if (a.empty()) return Fail("usage: configfs.sh <sub-command> [args...]", 2);
  if (a[0] == "update-lun-size" && a.size() == 3) {
    const fs::path dir = SafeName(a[1]) ? t.Object(a[1]) : fs::path();
    if (dir.empty()) return Fail("no fileio object " + a[1]);
    if (a[2].empty() || !std::ranges::all_of(a[2], ::isdigit)) return Fail("bad size " + a[2]);
    // Rebuilds the whole info text from the stored file path and the new size. The path is trimmed
    // because its newline would otherwise break the line in two. The backing file is not resized.
    Write(dir / "info", Info(Trim(Read(dir / "udev_path")), std::stoll(a[2])));
    return {"", "", 0};
  }
  if (a[0] == "set-provisioning-type" && a.size() == 3) {
    const fs::path dir = SafeName(a[1]) ? t.Object(a[1]) : fs::path();
    if (dir.empty()) return Fail("no fileio object " + a[1]);
    if (a[2] != "thick" && a[2] != "thin") return Fail("bad provisioning type " + a[2]);
    Write(dir / "attrib" / "provisioning_type", a[2] == "thick" ? "1\n" : "2\n");
    return {"", "", 0};
  }
  if (a[0] == "get-session-info" && a.size() == 3) {
    std::string out;
    for (const auto& s : sessions_) {
      if (s.target == a[1] && s.initiator == a[2]) out += "Remote=" + s.remote + ",Local=" + s.local + "\n";
    }
    // No matching session is not an error: the output is empty and the exit code 0.
    return {out, "", 0};
  }
  if (a[0] == "migrate-host-group-performance-params" && a.size() == 1) return {"saveconfig.json up to date\n", "", 0};
  return Fail("usage: configfs.sh <sub-command> [args...]", 2);
}

// Writes the tree as one JSON document that Restore can read back. Sessions are left out, since
// they live in memory and are written out again after a restore.
Answer Module::Save() {
  Tree t(Root());
  std::error_code ec;
  json::array objects;
  std::vector<fs::path> hbas;
  // Sorted as text, so the objects are saved in a fixed order. Restore numbers them in that order,
  // and an object may come back under another fileio_N than before.
  for (const auto& e : fs::directory_iterator(t.Core(), ec)) hbas.push_back(e.path());
  std::ranges::sort(hbas);
  for (const auto& h : hbas) {
    for (const auto& o : fs::directory_iterator(h, ec)) {
      json::object attrs;
      for (const auto& f : fs::directory_iterator(o.path() / "attrib", ec)) attrs[f.path().filename().string()] = Trim(Read(f.path()));
      // The info text is stored untrimmed and whole, because Restore writes it back unchanged.
      // That keeps a size set by "update-lun-size" even where the file's own size differs.
      objects.push_back(json::object{{"name", o.path().filename().string()},
                                     {"dev", Trim(Read(o.path() / "udev_path"))},
                                     {"info", Read(o.path() / "info")},
                                     {"wwn", Trim(Read(o.path() / "wwn" / "vpd_unit_serial"))},
                                     {"attributes", attrs}});
    }
  }
  json::array targets;
  for (const auto& iqn : t.Targets()) {
    const fs::path tpg = t.Tpg(iqn);
    json::object tj{{"wwn", iqn}, {"enable", Trim(Read(tpg / "enable"))}};
    json::array portals, luns, acls;
    for (const auto& p : fs::directory_iterator(tpg / "np", ec)) portals.push_back(json::value(p.path().filename().string()));
    for (const auto& l : fs::directory_iterator(tpg / "lun", ec)) {
      for (const auto& link : fs::directory_iterator(l.path(), ec)) {
        // Only the object's name is kept, not the link's full path. The path contains a fileio_N
        // number that may be another one after the restore.
        luns.push_back(json::object{{"index", l.path().filename().string()},
                                    {"storage_object", fs::read_symlink(link.path(), ec).filename().string()}});
      }
    }
    for (const auto& acl : fs::directory_iterator(tpg / "acls", ec)) {
      json::array mapped;
      for (const auto& m : fs::directory_iterator(acl.path(), ec)) {
        for (const auto& link : fs::directory_iterator(m.path(), ec)) {
          // Both values are directory names such as "lun_1", not bare numbers, and Restore uses
          // them as they are.
          mapped.push_back(json::object{{"index", m.path().filename().string()},
                                        {"tpg_lun", fs::read_symlink(link.path(), ec).filename().string()}});
        }
      }
      acls.push_back(json::object{{"node_wwn", acl.path().filename().string()}, {"mapped_luns", mapped}});
    }
    json::object attrs, params;
    for (const auto& f : fs::directory_iterator(tpg / "attrib", ec)) attrs[f.path().filename().string()] = Trim(Read(f.path()));
    for (const auto& f : fs::directory_iterator(tpg / "param", ec)) params[f.path().filename().string()] = Trim(Read(f.path()));
    tj["portals"] = portals;
    tj["luns"] = luns;
    tj["acls"] = acls;
    tj["attributes"] = attrs;
    tj["parameters"] = params;
    targets.push_back(tj);
  }
  // The file lies below the sandbox's root, while the message names the path as the tool's user
  // would see it.
  Write(host_.sandbox().root() + "/etc/target/saveconfig.json",
        json::serialize(json::object{{"storage_objects", objects}, {"targets", targets}}) + "\n");
  return {"Configuration saved to /etc/target/saveconfig.json\n", "", 0};
}

// Replaces the tree by the saved one. Entries with a missing or unsafe name are passed over, and
// the rest is still restored.
Answer Module::Restore() {
  const std::string file = host_.sandbox().root() + "/etc/target/saveconfig.json";
  std::error_code ec;
  // A kernel target that never saved has nothing to load: the tool says so and succeeds.
  if (!fs::exists(file, ec)) return {"No saved config file at /etc/target/saveconfig.json, ok, exiting\n", "", 0};
  boost::system::error_code jec;
  auto doc = json::parse(Read(file), jec);
  // The document is parsed before anything is removed, so a malformed file leaves the present tree
  // as it is.
  if (jec || !doc.is_object()) return Fail("Malformed saved config");
  Tree t(Root());
  // Clears both halves, so that whatever was created after the save is gone as well.
  fs::remove_all(t.Core(), ec);
  fs::remove_all(fs::path(Root()) / "iscsi", ec);
  fs::create_directories(t.Core(), ec);
  fs::create_directories(fs::path(Root()) / "iscsi", ec);
  // These three read a member and give an empty value if it is missing or of another type, so the
  // loops below need no checks of their own. They return copies, and a range-for keeps such a copy
  // alive for as long as it runs.
  auto str = [](const json::value& v, const char* k) {
    const auto* m = v.is_object() ? v.as_object().if_contains(k) : nullptr;
    return m && m->is_string() ? std::string(m->as_string()) : std::string();
  };
  auto arr = [](const json::value& v, const char* k) {
    const auto* m = v.is_object() ? v.as_object().if_contains(k) : nullptr;
    return m && m->is_array() ? m->as_array() : json::array{};
  };
  auto obj = [](const json::value& v, const char* k) {
    const auto* m = v.is_object() ? v.as_object().if_contains(k) : nullptr;
    return m && m->is_object() ? m->as_object() : json::object{};
  };
  int n = 0;
  // Objects come before targets, because a LUN finds its object by looking it up in the rebuilt
  // tree.
  for (const auto& o : arr(doc, "storage_objects")) {
    const std::string name = str(o, "name");
    if (!SafeName(name)) continue;
    // The number goes up only for objects that are kept, so the directories run from fileio_0
    // without gaps.
    const fs::path dir = t.Core() / fmt::format("fileio_{}", n++) / name;
    fs::create_directories(dir / "attrib", ec);
    Write(dir / "udev_path", str(o, "dev") + "\n");
    Write(dir / "info", str(o, "info"));
    Write(dir / "wwn" / "vpd_unit_serial", str(o, "wwn") + "\n");
    for (const auto& [k, v] : obj(o, "attributes")) {
      if (v.is_string() && SafeName(k)) Write(dir / "attrib" / std::string(k), std::string(v.as_string()) + "\n");
    }
  }
  for (const auto& tj : arr(doc, "targets")) {
    const std::string iqn = str(tj, "wwn");
    if (!SafeName(iqn)) continue;
    const fs::path tpg = t.Tpg(iqn);
    for (const char* sub : {"np", "acls", "lun", "attrib", "param"}) fs::create_directories(tpg / sub, ec);
    Write(tpg / "enable", str(tj, "enable") + "\n");
    Write(tpg / "static_sessions", "");
    for (const auto& p : arr(tj, "portals")) {
      if (p.is_string() && SafeName(std::string(p.as_string()))) fs::create_directories(tpg / "np" / std::string(p.as_string()), ec);
    }
    for (const auto& l : arr(tj, "luns")) {
      const std::string idx = str(l, "index");
      // Looks the object up again by name, as its directory may have a new number. A LUN whose
      // object was not restored is left out.
      const fs::path objdir = t.Object(str(l, "storage_object"));
      if (!SafeName(idx) || objdir.empty()) continue;
      fs::create_directories(tpg / "lun" / idx, ec);
      fs::create_directory_symlink(objdir, tpg / "lun" / idx / "tvx_lun", ec);
    }
    for (const auto& acl : arr(tj, "acls")) {
      const std::string init = str(acl, "node_wwn");
      if (!SafeName(init)) continue;
      fs::create_directories(tpg / "acls" / init, ec);
      for (const auto& m : arr(acl, "mapped_luns")) {
        const std::string idx = str(m, "index"), tl = str(m, "tpg_lun");
        if (!SafeName(idx) || !SafeName(tl)) continue;
        fs::create_directories(tpg / "acls" / init / idx, ec);
        // The link is built from the saved LUN name under this target, so mapped LUNs keep
        // pointing at the same index as before.
        fs::create_directory_symlink(tpg / "lun" / tl, tpg / "acls" / init / idx / "tvx_mapped", ec);
      }
    }
    for (const auto& [k, v] : obj(tj, "attributes")) {
      if (v.is_string() && SafeName(k)) Write(tpg / "attrib" / std::string(k), std::string(v.as_string()) + "\n");
    }
    for (const auto& [k, v] : obj(tj, "parameters")) {
      if (v.is_string() && SafeName(k)) Write(tpg / "param" / std::string(k), std::string(v.as_string()) + "\n");
    }
  }
  // The loop above left each static_sessions file empty. This fills in the sessions that are live
  // now, not those of the time of the save.
  WriteSessions();
  return {"", "", 0};
}

// Rewrites the session file of every target from memory, one initiator per line. A target without
// sessions gets an empty file, so ended sessions disappear. Sessions that name an unknown target
// are passed over here but stay in memory. The caller holds the mutex.
void Module::WriteSessions() {
  Tree t(Root());
  std::error_code ec;
  for (const auto& iqn : t.Targets()) {
    std::string text;
    for (const auto& s : sessions_) {
      if (s.target == iqn) text += s.initiator + "\n";
    }
    Write(t.Tpg(iqn) / "static_sessions", text);
  }
}

// True only if the console section holds "iscsiTarget" as the boolean true. A missing fact, a
// number or a string counts as no.
bool Module::ServesISCSI() const {
  // The section is held in a local, because the two pointers below point into it.
  const auto console = host_.state().Section(tavsim::core::kConsole);
  const auto* o = console.if_object();
  const auto* fact = o ? o->if_contains("iscsiTarget") : nullptr;
  return fact != nullptr && fact->is_bool() && fact->as_bool();
}

// The installed packages and their versions, worked out anew on each call so that a changed fact
// shows at once. Without the iSCSI fact there are none, whatever "iscsiPackages" says.
std::map<std::string, std::string> Module::Packages() const {
  if (!ServesISCSI()) return {};
  std::map<std::string, std::string> out{{"targetcli-fb", "1:2.1.53-1.2"}, {"python3-rtslib-fb", "2.1.76-1"}};
  const auto console = host_.state().Section(tavsim::core::kConsole);
  const auto* o = console.if_object();
  const auto* given = o ? o->if_contains("iscsiPackages") : nullptr;
  if (given != nullptr && given->is_object()) {
    for (const auto& [name, version] : given->as_object()) {
      // A string replaces a built-in version or adds a package that is not built in, and null
      // takes one away. Values of other types change nothing. With {"targetcli-fb": null} only
      // python3-rtslib-fb is left.
      if (version.is_string()) out[std::string(name)] = std::string(version.as_string());
      if (version.is_null()) out.erase(std::string(name));
    }
  }
  return out;
}

// Knows a single module, and only while the fact is set. Options are refused as wrong usage, so a
// name cannot start with a dash.
Answer Module::Modinfo(const std::vector<std::string>& a) const {
  if (a.size() != 1 || a[0].empty() || a[0].front() == '-') return Fail("usage: modinfo <module>", 1);
  if (a[0] != "target_core_mod" || !ServesISCSI()) return Fail("modinfo: ERROR: Module " + a[0] + " not found.");
  return {"filename:       /lib/modules/6.1.0-tavsim/kernel/drivers/target/target_core_mod.ko\n"
          "license:        GPL\n"
          "name:           target_core_mod\n",
          "", 0};
}

// dpkg-query -W|--show [--showformat=F | -f F] [--] <package>: the package's line in F
// with ${Package}, ${Status} and ${Version} filled in.
Answer Module::DpkgQuery(const std::vector<std::string>& a) const {
  // Built up front, because both the option loop and the check after it return it.
  const Answer usage = Fail("usage: dpkg-query -W [--showformat=<format>] [--] <package>", 2);
  bool show = false, operands = false;
  std::string format = "${Package}\t${Version}\n";
  std::vector<std::string> names;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string& arg = a[i];
    // An argument counts as a package name if it follows "--", is empty or does not start with a
    // dash. After "--" even "-x" is a name.
    if (operands || arg.empty() || arg.front() != '-') {
      names.push_back(arg);
    } else if (arg == "--") {
      operands = true;
    } else if (arg == "-W" || arg == "--show") {
      show = true;
    } else if (arg.starts_with("--showformat=")) {
      format = arg.substr(std::string_view("--showformat=").size());
    } else if ((arg == "-f" || arg == "--showformat") && i + 1 < a.size()) {
      // Takes the next argument as the format and steps over it, so it is not read as a package
      // name. As the last argument the option has no value and falls through to the usage text.
      format = a[++i];
    } else {
      return usage;
    }
  }
  // The query needs -W or --show and exactly one name, so two names get exit code 2. An unknown
  // package gets 1.
  if (!show || names.size() != 1) return usage;
  const auto packages = Packages();
  const auto it = packages.find(names[0]);
  if (it == packages.end()) return Fail("dpkg-query: no packages found matching " + names[0]);
  std::string out;
  // Copies the format while replacing fields: "${Package}=${Version}\n" becomes
  // "targetcli-fb=1:2.1.53-1.2" and a newline. An unknown field gives nothing. A "${" without a
  // closing brace is copied as it stands.
  for (std::size_t i = 0; i < format.size();) {
    if (format.compare(i, 2, "${") == 0) {
      const auto end = format.find('}', i);
      if (end != std::string::npos) {
        const std::string field = format.substr(i + 2, end - i - 2);
        if (field == "Package") out += it->first;
        if (field == "Status") out += "install ok installed";
        if (field == "Version") out += it->second;
        i = end + 1;
        continue;
      }
    }
    // Here the format holds a backslash followed by the letter n, as typed on a command line. A
    // real newline, as in the default format, is copied by the last line of the loop.
    if (format.compare(i, 2, "\\n") == 0) {
      out += '\n';
      i += 2;
      continue;
    }
    out += format[i++];
  }
  return {out, "", 0};
}

// The entry point for all tools. It takes the mutex itself, so callers must not hold it, and the
// handlers it calls rely on it being held.
Answer Module::Run(const std::string& tool, const std::vector<std::string>& args) {
  if (tool == "modinfo") return Modinfo(args);
  if (tool == "dpkg-query") return DpkgQuery(args);
  // Taken only after modinfo and dpkg-query, which touch neither the tree nor the sessions. From
  // here on, one command sees the tree without another changing it halfway.
  std::lock_guard lock(mu_);
  if (tool == "targetcli") return Targetcli(args);
  if (tool == "targetctl") {
    if (args.size() == 1 && args[0] == "restore") return Restore();
    return Fail("usage: targetctl restore", 2);
  }
  if (tool == "configfs.sh") return Script(args);
  return Fail("unknown tool " + tool, 2);
}

// The handlers keep a plain pointer to this module, so it must live for as long as the commands
// can be called.
void Module::RegisterCommands(tavsim::core::Commands& commands) {
  commands.Add("iscsi.run", "{tool, argv}: used by the stand-in kernel target tools",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string tool, tavsim::core::GetString(req, "tool"));
                 std::vector<std::string> args;
                 const auto* argv = req.if_contains("argv");
                 if (argv == nullptr || !argv->is_array()) return pellix::Failf("argv must be a list");
                 for (const auto& a : argv->as_array()) {
                   if (!a.is_string()) return pellix::Failf("argv holds a value that is not a string");
                   args.emplace_back(a.as_string());
                 }
                 // A tool's refusal is still a successful command: its exit code travels in the
                 // answer. Only a malformed request gives an error.
                 auto a = Run(tool, args);
                 return json::object{{"stdout", a.out}, {"stderr", a.err}, {"exit", a.exit}};
               });
  commands.Add("iscsi.sessions",
               "{sessions: [{target, initiator, remote, local}]}: the live sessions, in place of the ones before",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 // The new list is built completely before it replaces the old one, so a bad entry
                 // leaves the present sessions untouched. An empty list is valid and ends all
                 // sessions.
                 std::vector<Session> next;
                 const auto* list = req.if_contains("sessions");
                 if (list == nullptr || !list->is_array()) return pellix::Failf("sessions must be a list");
                 for (const auto& v : list->as_array()) {
                   if (!v.is_object()) return pellix::Failf("a session is an object");
                   const auto& o = v.as_object();
                   Session s;
                   PX_ASSIGN_OR_RETURN(s.target, tavsim::core::GetString(o, "target"));
                   PX_ASSIGN_OR_RETURN(s.initiator, tavsim::core::GetString(o, "initiator"));
                   PX_ASSIGN_OR_RETURN(s.remote, tavsim::core::GetString(o, "remote"));
                   PX_ASSIGN_OR_RETURN(s.local, tavsim::core::GetString(o, "local"));
                   next.push_back(std::move(s));
                 }
                 // Parsing needs no lock. The swap and the rewriting of the files share one, so no
                 // tool sees the new list with the old files.
                 std::lock_guard lock(mu_);
                 sessions_ = std::move(next);
                 WriteSessions();
                 return json::object{};
               });
}

pellix::Status Module::Start() {
  std::error_code ec;
  // Directories that already exist are no error and keep their content, so starting over an
  // existing tree does not clear it.
  fs::create_directories(fs::path(Root()) / "core", ec);
  // Runs only if the first directory was made. Otherwise the second call would overwrite the error
  // that is reported below.
  if (!ec) fs::create_directories(fs::path(Root()) / "iscsi", ec);
  if (ec) return pellix::Failf("create {}: {}", Root(), ec.message());
  return pellix::Ok();
}

}  // namespace tavsim::iscsi
