/*
 * Reads stored events from PostgreSQL and turns them back into named, filterable entries. LogQuery
 * gathers filters through its With methods; Execute then runs a producer thread that pages through
 * system_events while the calling thread decodes. The two share a Channel, whose mutex guards its
 * single page slot, the closed flag and the error. ProcessRecord looks up the event's definition,
 * decodes its data, applies the keywords to the rendered description and then decodes the panel
 * references. Time, type, name and severity are filtered in SQL, but keywords can be checked only
 * after decoding, which is why one query may need many pages.
 */
#include "internal/sysevent/query.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/algorithm/string.hpp>
#include <fmt/format.h>

namespace tavix::sysevent {

namespace {

namespace gp = ::google::protobuf;

// Caps the doubling from the second page on. The first page has the size of the limit itself, even
// when that is larger.
constexpr int kMaxPage = 2000;

// A negative index reads a singular field, any other index one element of a repeated field;
// reflection has separate getters for the two and they can't be swapped. Unset singular fields
// yield their defaults, and enums yield their number.
boost::json::value FieldValue(const Message& msg, const gp::FieldDescriptor* f, int index) {
  const auto* r = msg.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_STRING:
      return boost::json::string(rep ? r->GetRepeatedString(msg, f, index) : r->GetString(msg, f));
    case gp::FieldDescriptor::CPPTYPE_BOOL: return rep ? r->GetRepeatedBool(msg, f, index) : r->GetBool(msg, f);
    case gp::FieldDescriptor::CPPTYPE_INT32: return rep ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f);
    case gp::FieldDescriptor::CPPTYPE_INT64: return rep ? r->GetRepeatedInt64(msg, f, index) : r->GetInt64(msg, f);
    case gp::FieldDescriptor::CPPTYPE_UINT32: return rep ? r->GetRepeatedUInt32(msg, f, index) : r->GetUInt32(msg, f);
    case gp::FieldDescriptor::CPPTYPE_UINT64: return rep ? r->GetRepeatedUInt64(msg, f, index) : r->GetUInt64(msg, f);
    case gp::FieldDescriptor::CPPTYPE_DOUBLE: return rep ? r->GetRepeatedDouble(msg, f, index) : r->GetDouble(msg, f);
    case gp::FieldDescriptor::CPPTYPE_FLOAT: return rep ? r->GetRepeatedFloat(msg, f, index) : r->GetFloat(msg, f);
    case gp::FieldDescriptor::CPPTYPE_ENUM: return rep ? r->GetRepeatedEnumValue(msg, f, index) : r->GetEnumValue(msg, f);
    case gp::FieldDescriptor::CPPTYPE_MESSAGE:
      // An unset submessage reads as its default instance, so it becomes an object full of
      // defaults rather than null.
      return ProtoToMap(rep ? r->GetRepeatedMessage(msg, f, index) : r->GetMessage(msg, f));
  }
  return nullptr;
}

// Gives the form a value takes inside a description: strings without quotes, lists flattened by
// recursion, and nested objects as nothing.
std::string Text(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return std::string(v.get_string());
    case boost::json::kind::null: return "";
    case boost::json::kind::bool_: return v.get_bool() ? "true" : "false";
    case boost::json::kind::int64: return std::to_string(v.get_int64());
    case boost::json::kind::uint64: return std::to_string(v.get_uint64());
    case boost::json::kind::double_: return fmt::format("{}", v.get_double());
    case boost::json::kind::array: {
      std::string out;
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ", ";
        first = false;
        out += Text(e);
      }
      return out;
    }
    case boost::json::kind::object: return "";
  }
  return "";
}

// Null and unreadable columns both become nullopt, which ProcessRecord then parses as an empty
// message.
std::optional<std::string> Blob(const pellix::database::Field& f) {
  if (f.IsNull()) return std::nullopt;
  auto b = f.Blob();
  if (!b) return std::nullopt;
  std::string s(b->size(), '\0');
  std::transform(b->begin(), b->end(), s.begin(), [](std::byte c) { return static_cast<char>(c); });
  return s;
}

// The hand-over between the producer and Execute: at most one page waits.
struct Channel {
  // Guards the four members below.
  std::mutex mu;
  // Serves both directions: the consumer waits for a page or for closing, the producer for an
  // empty slot.
  std::condition_variable_any cv;
  std::optional<std::vector<SystemEventRecord>> page;
  // Set once, by the producer's finish, together with err. A page may still be waiting at that
  // moment, so the consumer has to look at page before it looks at closed.
  bool closed = false;
  // Stays empty when the rows simply ran out or the producer was told to stop.
  std::optional<pellix::Error> err;
};

}  // namespace

// Placeholders without a matching key stay in the text as they are, so "{missing}" remains
// visible.
std::string RenderDescription(const std::string& tmpl, const boost::json::object& data) {
  if (tmpl.empty() || data.empty()) return tmpl;
  std::string out = tmpl;
  for (const auto& [key, value] : data) {
    // Doubled braces are literal braces in fmt, so the key user gives the search text "{user}".
    boost::replace_all(out, fmt::format("{{{}}}", std::string_view(key)), Text(value));
  }
  return out;
}

std::set<std::string> TemplateFields(std::string_view tmpl) {
  std::set<std::string> out;
  // The search resumes just after the last opening brace, so a stray one doesn't hide a later
  // name: in "{a{b}" the first brace meets another "{" and is passed over, and the second yields
  // b.
  for (std::size_t open = tmpl.find('{'); open != std::string_view::npos; open = tmpl.find('{', open + 1)) {
    const std::size_t close = tmpl.find_first_of("{}", open + 1);
    if (close == std::string_view::npos) break;
    if (tmpl[close] == '}') out.emplace(tmpl.substr(open + 1, close - open - 1));
  }
  return out;
}

// A repeated field becomes an array even when empty. A placeholder for a declared field therefore
// gets replaced whether or not the event set it.
boost::json::object ProtoToMap(const Message& msg) {
  boost::json::object out;
  const auto* d = msg.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    if (f->is_repeated()) {
      boost::json::array items;
      const int n = msg.GetReflection()->FieldSize(msg, f);
      for (int j = 0; j < n; ++j) items.push_back(FieldValue(msg, f, j));
      out[f->name()] = std::move(items);
    } else {
      out[f->name()] = FieldValue(msg, f, -1);
    }
  }
  return out;
}

// Keywords are tested before the panel data is parsed, so a row that doesn't match costs no panel
// decoding and reports no panel error.
pellix::Result<std::optional<LogEntry>> ProcessRecord(const SystemEventRecord& row,
                                                      const std::vector<std::string>& keywords) {
  const EventDefinitionWithName* def = GetEventDefinition(row.event_name);
  if (def == nullptr) return pellix::Failf("event definition '{}' not found", row.event_name);
  LogEntry e;
  // An event type that declares no Data message leaves the entry's data empty, and its stored
  // bytes aren't looked at.
  if (auto data = def->NewDataMessage()) {
    // A missing column parses as an empty string, which is a valid message with each field at its
    // default.
    if (!data->ParseFromString(row.data.value_or(""))) return pellix::Failf("unmarshal event data failed: invalid wire data");
    e.Data = ProtoToMap(*data);
  }
  if (!keywords.empty()) {
    const std::string text = boost::to_lower_copy(RenderDescription(def->GetDescription(), e.Data));
    for (const auto& k : keywords) {
      // The text is lower-cased but the keyword is not, so callers must pass lower-case keywords,
      // as WithKeywords does. An empty keyword matches any text.
      if (text.find(k) == std::string::npos) return std::optional<LogEntry>();
    }
  }
  if (auto panel = def->NewPanelDataMessage()) {
    if (!panel->ParseFromString(row.panel_data.value_or(""))) {
      return pellix::Failf("unmarshal event data failed: invalid wire panel data");
    }
    const auto* r = panel->GetReflection();
    std::vector<const gp::FieldDescriptor*> set;
    // ListFields returns just the fields that are set, so references the event didn't carry are
    // absent from PanelData instead of appearing empty.
    r->ListFields(*panel, &set);
    for (const auto* f : set) {
      if (f->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE || f->is_repeated()) continue;
      const Message& rec = r->GetMessage(*panel, f);
      e.PanelData[f->name()] = {PanelDataType(*rec.GetDescriptor()), PanelRecordJson(rec)};
    }
  }
  e.ID = EventUUID(row.id, row.created_at);
  // Category and type come from the current definition, not from the row, while the severity below
  // is the stored one.
  e.Category = def->GetCategory();
  e.Type = def->GetType();
  e.Name = row.event_name;
  e.Severity = SeverityToString(row.severity);
  e.CreatedAt = row.created_at;
  e.RowID = row.id;
  return std::optional<LogEntry>(std::move(e));
}

// A null logger is replaced by one that discards, so Execute can log without checking.
LogQuery::LogQuery(std::shared_ptr<pellix::database::Service> db, pellix::logger::LoggerPtr log, WallTime now)
    : db_(std::move(db)), log_(log ? std::move(log) : pellix::logger::Discard()), before_(now) {}

LogQuery& LogQuery::WithContext(const pellix::Context& ctx) {
  ctx_ = ctx;
  return *this;
}
LogQuery& LogQuery::WithLimit(int limit) {
  if (limit > 0 && limit <= 1000) limit_ = limit;
  return *this;
}
LogQuery& LogQuery::WithFetchLimit(int limit) {
  if (limit > 0) limit_ = limit;
  return *this;
}
LogQuery& LogQuery::WithBeforeTime(WallTime t) {
  if (t != WallTime{}) before_ = t;
  return *this;
}
LogQuery& LogQuery::WithAfterTime(WallTime t) {
  if (t != WallTime{}) after_ = t;
  return *this;
}
// Replaces the earlier types, whereas WithGeneralEventNames adds to the names already given.
LogQuery& LogQuery::WithEventTypes(std::vector<pb::Type> types) {
  types_.clear();
  for (auto t : types) types_.push_back(static_cast<std::int64_t>(t));
  return *this;
}
// The names are kept as text and turned into numbers in Execute.
LogQuery& LogQuery::WithSeverities(std::vector<std::string> severities) {
  severities_ = std::move(severities);
  return *this;
}
LogQuery& LogQuery::WithGeneralEventNames(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    // With events TestingRenamedV1 and TestingRenamedV2, the name TestingRenamed adds both, while
    // TestingRenamedV1 is no general name and adds itself.
    if (const auto* g = GetGeneralEventNameByName(n)) {
      names_.insert(names_.end(), g->MessageNames.begin(), g->MessageNames.end());
    } else {
      names_.push_back(n);
    }
  }
  return *this;
}
LogQuery& LogQuery::WithKeywords(const std::vector<std::string>& keywords) {
  keywords_.clear();
  for (const auto& k : keywords) keywords_.push_back(boost::to_lower_copy(boost::trim_copy(k)));
  return *this;
}

// Returns at most limit_ entries, newest first. Rows that can't be decoded are logged and skipped,
// but a failed query or a cancelled context discards what was gathered and returns the error.
pellix::Result<std::vector<LogEntry>> LogQuery::Execute() {
  page_sizes_.clear();
  std::vector<std::int64_t> severities;
  // An unknown name still adds the unspecified value. Dropping it could leave the list empty, and
  // an empty list means no filter at all.
  for (const auto& s : severities_) severities.push_back(static_cast<std::int64_t>(SeverityStringToEnum(s)));
  auto chan = std::make_shared<Channel>();
  // The producer gets a context of its own so that stop() can end it as soon as enough entries are
  // found.
  auto [pctx, stop] = pellix::WithCancel(pellix::Context::Background());
  std::vector<int> sizes;
  // The references captured here stay valid because the thread is joined before Execute returns.
  // Only the producer writes sizes, and it is read after the join, so it needs no lock.
  std::thread producer([&, chan, pctx = pctx] {
    // Times travel as whole microseconds, the resolution PostgreSQL stores. A coarser unit would
    // round the cursor built from the last row and make the next page skip or repeat rows.
    static const std::string kSelect =
        "SELECT id, (extract(epoch from created_at) * 1000000)::bigint, event_name, severity, data, panel_data "
        "FROM system_events WHERE created_at >= $1 AND ";
    // An empty array switches its filter off. The sort by id after created_at gives rows of equal
    // time a fixed order, which the page cursor relies on.
    static const std::string kFilters =
        " AND (cardinality($3::bigint[]) = 0 OR event_type = ANY($3::bigint[]))"
        " AND (cardinality($4::text[]) = 0 OR event_name = ANY($4::text[]))"
        " AND (cardinality($5::bigint[]) = 0 OR severity = ANY($5::bigint[]))"
        " ORDER BY created_at DESC, id DESC LIMIT $6";
    WallTime upper = before_;
    std::optional<std::int64_t> upper_id;
    int page = limit_;
    // Every exit of the producer goes through here, because the consumer would wait forever if
    // closed were not set.
    auto finish = [&](std::optional<pellix::Error> err) {
      std::lock_guard lock(chan->mu);
      chan->err = std::move(err);
      chan->closed = true;
      chan->cv.notify_all();
    };
    for (;;) {
      pellix::Result<pellix::database::Rows> rows;
      sizes.push_back(page);
      // Later pages continue strictly below the last row's time and id together. If a page ends at
      // id 4 of three rows (ids 2 to 4) with the same time, comparing times alone would lose ids 2
      // and 3.
      if (upper_id) {
        rows = db_->Query(pctx, kSelect + "(created_at, id) < ($2, $7)" + kFilters, after_, upper, types_, names_,
                          severities, page, *upper_id);
      } else {
        rows = db_->Query(pctx, kSelect + "created_at < $2" + kFilters, after_, upper, types_, names_, severities, page);
      }
      if (!rows) {
        // A query that fails after stop() was cut short on purpose, so it isn't reported as an
        // error.
        if (pctx.Done()) return finish(std::nullopt);
        return finish(pellix::Wrap(std::move(rows).error(), "failed to query system events"));
      }
      if (rows->empty()) return finish(std::nullopt);
      std::vector<SystemEventRecord> records;
      for (const auto& r : *rows) {
        SystemEventRecord rec;
        rec.id = r[0].Int().value_or(0);
        rec.created_at = WallTime(std::chrono::microseconds(r[1].Int().value_or(0)));
        rec.event_name = std::string(r[2].Text());
        rec.severity = static_cast<int>(r[3].Int().value_or(0));
        rec.data = Blob(r[4]);
        rec.panel_data = Blob(r[5]);
        records.push_back(std::move(rec));
      }
      // A short page means no older rows are left, which saves a further query. This and the
      // cursor below must be taken before records is moved into the channel.
      const bool last = static_cast<int>(records.size()) < page;
      upper = records.back().created_at;
      upper_id = records.back().id;
      {
        std::unique_lock lock(chan->mu);
        // Blocks until the consumer has emptied the slot, which keeps the read-ahead bounded. It
        // gives up when the context is cancelled.
        if (!pellix::Wait(pctx, chan->cv, lock, [&] { return !chan->page.has_value(); })) {
          // finish locks the same mutex, so keeping it here would deadlock.
          lock.unlock();
          return finish(std::nullopt);
        }
        chan->page = std::move(records);
        chan->cv.notify_all();
      }
      if (last) return finish(std::nullopt);
      // With a limit of 10 the sizes run 10, 20, 40 and so on to 1280, then stay at 2000. A rare
      // keyword thus needs few round trips, while a common one reads little.
      page = std::min(page * 2, kMaxPage);
    }
  });
  std::vector<LogEntry> out;
  std::optional<pellix::Error> ctx_err;
  for (;;) {
    std::vector<SystemEventRecord> page;
    {
      std::unique_lock lock(chan->mu);
      chan->cv.wait(lock, [&] { return chan->page.has_value() || chan->closed; });
      // Reached only when closed is set and no page is left, so the final page is handled before
      // the loop ends.
      if (!chan->page) break;
      page = std::move(*chan->page);
      chan->page.reset();
      chan->cv.notify_all();
    }
    // The caller's context is looked at once for each page received.
    if (ctx_.Done()) {
      ctx_err = ctx_.Err();
      break;
    }
    bool full = false;
    for (const auto& rec : page) {
      // Decoding runs without the lock, so the producer can put the next page in the slot
      // meanwhile.
      auto e = ProcessRecord(rec, keywords_);
      if (!e) {
        log_->Warn("Convert record {} to log entry failed: {}", rec.id, e.error());
        continue;
      }
      // The row decoded well but lacks a keyword; it doesn't count towards the limit.
      if (!*e) continue;
      out.push_back(std::move(**e));
      if (static_cast<int>(out.size()) >= limit_) {
        full = true;
        break;
      }
    }
    if (full) break;
  }
  stop();
  {
    // The producer may be waiting for an empty slot. Taking the mutex before notifying keeps the
    // wake-up from falling between its check and its sleep.
    std::lock_guard lock(chan->mu);
    chan->cv.notify_all();
  }
  producer.join();
  page_sizes_ = std::move(sizes);
  // After the join nobody else touches the channel, so err is read without the lock.
  if (ctx_err) return pellix::Fail(std::move(*ctx_err));
  if (chan->err) return pellix::Fail(std::move(*chan->err));
  return out;
}

}  // namespace tavix::sysevent
