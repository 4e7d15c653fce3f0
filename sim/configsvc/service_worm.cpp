// Write-once retention: seals are recorded per file, snapshot holds per snapshot, and
// the autolock roll compares the data root's files with those of the previous roll.
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json/array.hpp>

#include "sim/configsvc/json.h"
#include "sim/configsvc/service.h"

namespace tavsim::configsvc {
namespace {

using boost::json::object;


// Regular files below dir (absolute paths) with their change times.
pellix::Status Scan(const core::Tree& tree, const std::string& dir, std::map<std::string, std::int64_t>& out) {
  PX_ASSIGN_OR_RETURN(auto names, tree.List(dir));
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    PX_ASSIGN_OR_RETURN(auto fd, tree.OpenAt(path, O_PATH | O_NOFOLLOW));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      PX_TRY(Scan(tree, path, out));
    } else if (S_ISREG(st.st_mode)) {
      out[path] = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    }
  }
  return pellix::Ok();
}

}  // namespace

void Service::AddWormHandlers() {
  // The file must exist (404 otherwise) and not be sealed already.
  On(v1::OP_WORM_SEAL, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.worm_seal();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.path()));
    PX_TRY(MustExist(p));
    return Update([&](object& s) -> pellix::Status {
      auto& files = Child(Child(s, "worm"), "files");
      if (files.contains(p.path)) return pellix::Fail(pellix::Error(kConflict, fmt::format("{} is sealed", p.path)));
      files[p.path] = object{{"appendOnly", m.append_only()}, {"retention", m.retention_atime_sec()}};
      return pellix::Ok();
    });
  });

  On(v1::OP_WORM_EXTEND, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.worm_extend();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.path()));
    return Update([&](object& s) -> pellix::Status {
      auto& files = Child(Child(s, "worm"), "files");
      auto it = files.find(p.path);
      if (it == files.end()) return pellix::Fail(Missing(fmt::format("{} is not sealed", p.path)));
      auto& f = it->value().as_object();
      if (m.retention_atime_sec() < IntField(f, "retention")) {
        return pellix::Fail(pellix::Error(kForbidden, "a retention time cannot be shortened"));
      }
      f["retention"] = m.retention_atime_sec();
      return pellix::Ok();
    });
  });

  On(v1::OP_WORM_CONVERT_IMMUTABLE, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(Place p, Locate(req.worm_convert_immutable().path()));
    return Update([&](object& s) -> pellix::Status {
      auto& files = Child(Child(s, "worm"), "files");
      auto it = files.find(p.path);
      if (it == files.end()) return pellix::Fail(Missing(fmt::format("{} is not sealed", p.path)));
      auto& f = it->value().as_object();
      if (!BoolField(f, "appendOnly")) return pellix::Fail(pellix::Error(kConflict, fmt::format("{} is immutable already", p.path)));
      f["appendOnly"] = false;
      return pellix::Ok();
    });
  });

  On(v1::OP_WORM_AUTOLOCK_ROLL_AND_DIFF, [this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    const auto& m = req.worm_autolock_roll_and_diff();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.data_root()));
    auto* out = reply.mutable_worm_autolock_roll_and_diff();
    PX_ASSIGN_OR_RETURN(bool mounted, p.tree.IsDir(p.path));
    if (!mounted) {
      out->set_not_mounted(true);
      return pellix::Ok();
    }
    std::map<std::string, std::int64_t> now;
    PX_TRY(Scan(p.tree, p.path, now));
    auto [it, first] = rolls_.try_emplace(p.path);
    RollPoints& points = it->second;
    if (m.advance_previous() && points.has_next) points.base = std::move(points.next);
    if (first) {
      out->set_cold_seed_required(true);
    } else {
      for (const auto& [path, ctime] : now) {
        auto old = points.base.find(path);
        if (old == points.base.end() || old->second != ctime) {
          auto* c = out->add_changes();
          c->set_change_type(old == points.base.end() ? "+" : "M");
          c->set_file_type("F");
          c->set_path(path);
        }
      }
      for (const auto& [path, ctime] : points.base) {
        if (now.contains(path)) continue;
        auto* c = out->add_changes();
        c->set_change_type("-");
        c->set_file_type("F");
        c->set_path(path);
      }
    }
    if (first) points.base = now;
    points.next = std::move(now);
    points.has_next = true;
    return pellix::Ok();
  });

  On(v1::OP_WORM_AUTOLOCK_RESET, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(Place p, Locate(req.worm_autolock_reset().data_root()));
    rolls_.erase(p.path);
    return pellix::Ok();
  });

  On(v1::OP_WORM_SNAPSHOT_HOLD, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.worm_snapshot_hold();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.path()));
    PX_TRY(MustExist(p));
    return Update([&](object& s) {
      auto& holds = Child(Child(s, "worm"), "holds")[p.path + "|" + m.name()];
      if (!holds.is_array()) holds = boost::json::array();
      holds.as_array().push_back(m.expiry_sec());
      return pellix::Ok();
    });
  });

  On(v1::OP_WORM_SNAPSHOT_HOLD_GET, [this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    const auto& m = req.worm_snapshot_hold_get();
    PX_ASSIGN_OR_RETURN(Place p, Locate(m.path()));
    auto* out = reply.mutable_worm_snapshot_hold_get();
    object holds = ChildOf(ChildOf(Read(), "worm"), "holds");
    if (auto it = holds.find(p.path + "|" + m.name()); it != holds.end()) {
      for (const auto& e : it->value().as_array()) out->add_holds()->set_expiry_sec(e.to_number<std::int64_t>());
    }
    return pellix::Ok();
  });
}

}  // namespace tavsim::configsvc
