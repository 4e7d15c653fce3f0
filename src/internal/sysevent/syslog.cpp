/*
 * Searches the sys_logs table and keeps an in-memory table of the newest template per event type.
 * Callers pass options, which are applied in order to one parameter struct; the struct is turned
 * into a Filter, whose conditions and bound values are built side by side, and the finished SQL
 * runs on a pooled connection. Caller values reach the database as bound parameters, so the
 * placeholder numbers in the text must keep matching the order of the parameter list. The template
 * table is separate from the query engine: it is empty until loaded, and its readers and loader
 * share one mutex.
 */
#include "internal/sysevent/syslog.h"

#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json/parse.hpp>

#include "pkg/tvorm/codec.h"

namespace tavix::sysevent {

namespace db = pellix::database;
using Clock = std::chrono::system_clock;

// The option owns its value and copies it out on each call, so one option can be used for several
// queries. When the same option is given twice, the later one wins.
SysLogOption WithCategory(std::string category) {
  return [c = std::move(category)](SysLogParameter* p) {
    if (p != nullptr) p->category = c;
  };
}
// Replaces the whole list; two of these options do not add up.
SysLogOption WithEventTypes(std::vector<std::string> types) {
  return [t = std::move(types)](SysLogParameter* p) {
    if (p != nullptr) p->event_types = t;
  };
}
SysLogOption WithKeywords(std::vector<std::string> keywords) {
  return [k = std::move(keywords)](SysLogParameter* p) {
    if (p != nullptr) p->keywords = k;
  };
}
// The bound is inclusive. A time at or before the epoch counts as not set, see IsSet.
SysLogOption WithCreatedBefore(Clock::time_point t) {
  return [t](SysLogParameter* p) {
    if (p != nullptr) p->created_before = t;
  };
}
SysLogOption WithCreatedAfter(Clock::time_point t) {
  return [t](SysLogParameter* p) {
    if (p != nullptr) p->created_after = t;
  };
}
// A limit of zero or less keeps the query's own default, while the offset is taken as it is: (50,
// 0) on QuerySysLogs gives offset 50 and limit 25. A negative offset is rejected there, not here.
SysLogOption WithPagination(int offset, int limit) {
  return [offset, limit](SysLogParameter* p) {
    if (p == nullptr) return;
    p->offset = offset;
    if (limit > 0) p->limit = limit;
  };
}
// Read by QuerySysLogs alone, which then joins the template text to each row.
SysLogOption WithDetail() {
  return [](SysLogParameter* p) {
    if (p != nullptr) p->detail = true;
  };
}

// Makes a LIKE pattern that finds the keyword literally: wildcards and the backslash, PostgreSQL's
// default escape character, are escaped. "50%" becomes "%50\%%". Going byte by byte is fine for
// UTF-8, as no byte of a multi-byte character equals one of these three.
std::string ContainsPattern(std::string_view keyword) {
  std::string out = "%";
  for (char c : keyword) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

namespace {

// A WHERE clause under construction: conditions joined by AND, values bound in order.
struct Filter {
  std::vector<std::string> conds;
  std::vector<db::Param> params;

  // Returns the placeholder of the value just added: the first call gives "$1", the next "$2". The
  // number is the position in params, so nothing may be removed or reordered afterwards.
  std::string Bind(db::Param p) {
    params.push_back(std::move(p));
    return fmt::format("${}", params.size());
  }
  // Starts with a blank so that it can be appended directly to a table name. Conditions are joined
  // without parentheses, so one containing a bare OR would have to bring its own.
  std::string Where() const { return conds.empty() ? std::string() : " WHERE " + fmt::format("{}", fmt::join(conds, " AND ")); }
};

// The epoch, the default value of a time point, stands for "no bound"; earlier times are treated
// the same way.
bool IsSet(Clock::time_point t) { return t > Clock::time_point{}; }

void AddTime(Filter& f, const SysLogParameter& p) {
  const bool after = IsSet(p.created_after), before = IsSet(p.created_before);
  if (after && before) {
    // Bound in a statement of its own because C++ leaves the order of function arguments open;
    // this way the lower bound gets the lower number.
    const std::string a = f.Bind(p.created_after);
    f.conds.push_back(fmt::format("created_at BETWEEN {} AND {}", a, f.Bind(p.created_before)));
  } else if (after) {
    f.conds.push_back("created_at >= " + f.Bind(p.created_after));
  } else if (before) {
    f.conds.push_back("created_at <= " + f.Bind(p.created_before));
  }
}

// "category = $n"; a category no row can hold (not UTF-8, or with a NUL) matches nothing.
void AddCategory(Filter& f, const std::string& category) {
  if (category.empty()) return;
  f.conds.push_back(db::ValidText(category) ? "category = " + f.Bind(category) : "false");
}

// The filter the page, count and grouped queries share. Texts no row can hold match no
// row: a type list of only such texts, or such a keyword, leaves nothing.
void AddCommon(Filter& f, const SysLogParameter& p) {
  AddCategory(f, p.category);
  // An empty list means no restriction, whereas a list whose texts are all invalid must match
  // nothing, so the two are told apart before filtering.
  if (!p.event_types.empty()) {
    const std::vector<std::string> types = db::ValidTexts(p.event_types);
    f.conds.push_back(types.empty() ? "false" : "event->>'type' = ANY(" + f.Bind(types) + "::text[])");
  }
  // Each keyword adds its own condition, so a message has to contain all of them, in any letter
  // case. Empty keywords are skipped.
  for (const auto& k : p.keywords) {
    if (!k.empty()) f.conds.push_back(db::ValidText(k) ? "message ILIKE " + f.Bind(ContainsPattern(k)) : "false");
  }
  AddTime(f, p);
}

// The limit is the caller's default and is set before the options run, so that WithPagination can
// override it. Queries that do not use a limit pass 0.
SysLogParameter Apply(const std::vector<SysLogOption>& opts, int limit) {
  SysLogParameter p;
  p.limit = limit;
  for (const auto& o : opts) {
    if (o) o(&p);
  }
  return p;
}

pellix::Result<db::Rows> Run(db::Service& d, const pellix::Context& ctx, const std::string& sql,
                             const std::vector<db::Param>& params) {
  PX_ASSIGN_OR_RETURN(auto conn, d.Acquire(ctx));
  return conn.Exec(sql, params);
}

// Grouped counts keyed by the field values joined with commas, in the order of the fields. The
// query that fills the map must build its keys in the same way.
class CountsResult final : public SysLogCountsResult {
 public:
  CountsResult(std::vector<std::string> fields, std::map<std::string, std::int64_t> results)
      : fields_(std::move(fields)), results_(std::move(results)) {}
  // With fields {user, drive} and values {drive: d1, user: ann} the key is "ann,d1": the order
  // comes from the fields, not from the map. A field missing from the values counts as empty text,
  // and names that are not among the fields are ignored. The flag tells "no such group" from a
  // count.
  std::pair<std::int64_t, bool> Get(const std::map<std::string, std::string>& values) const override {
    std::vector<std::string> parts;
    parts.reserve(fields_.size());
    for (const auto& f : fields_) {
      auto it = values.find(f);
      parts.push_back(it == values.end() ? std::string() : it->second);
    }
    auto it = results_.find(fmt::format("{}", fmt::join(parts, ",")));
    if (it == results_.end()) return {0, false};
    return {it->second, true};
  }

 private:
  std::vector<std::string> fields_;
  std::map<std::string, std::int64_t> results_;
};

class LogCenter final : public LogQueryEngine {
 public:
  // A null logger is replaced by a discarding one, so the methods can log without checking.
  LogCenter(std::shared_ptr<db::Service> db, pellix::logger::LoggerPtr log)
      : db_(std::move(db)), log_(log ? std::move(log) : pellix::logger::Discard()) {}

  pellix::Result<std::pair<std::vector<model::SysLog>, SysLogPagination>> QuerySysLogs(
      const pellix::Context& ctx, const std::vector<SysLogOption>& opts) override {
    const SysLogParameter p = Apply(opts, 25);
    if (p.offset < 0) return pellix::Fail(pellix::Error(kInvalidOffset));
    // WithPagination cannot cause this, as it ignores such limits; an option written by a caller
    // can.
    if (p.limit <= 0) return pellix::Fail(pellix::Error(kInvalidLimit));
    // Counts with the same filter but without the paging. It is a statement of its own, outside a
    // transaction, so rows added in between can make the total differ slightly from the page.
    auto total = Count(ctx, p);
    if (!total) return pellix::Fail(pellix::Wrap(total.error(), "failed to get total count"));
    Filter f;
    AddCommon(f, p);
    // The placeholder takes the template expression, so both forms below return the same six
    // columns and the row loop can read them by index. The time comes as whole microseconds: 1.5 s
    // after the epoch is 1500000.
    const std::string cols =
        "sys_logs.id, sys_logs.category, sys_logs.event, sys_logs.template_revision, {}, "
        "(extract(epoch from sys_logs.created_at) * 1000000)::bigint";
    std::string sql;
    if (p.detail) {
      // The left join keeps logs whose template revision does not exist; their template text is
      // then empty.
      sql = "SELECT " + fmt::format(fmt::runtime(cols), "coalesce(t.template, '')") +
            " FROM sys_logs LEFT JOIN sys_log_templates AS t ON t.event_type = sys_logs.event->>'type'"
            " AND t.revision = sys_logs.template_revision";
    } else {
      sql = "SELECT " + fmt::format(fmt::runtime(cols), "''") + " FROM sys_logs";
    }
    sql += f.Where();
    // Bound after the filter, so the numbers carry on: with a category and one keyword as $1 and
    // $2, the limit is $3 and the offset $4.
    const std::string lim = f.Bind(p.limit);
    // The id breaks ties between equal times; without it, rows could repeat or go missing from one
    // page to the next.
    sql += fmt::format(" ORDER BY sys_logs.created_at DESC, sys_logs.id LIMIT {} OFFSET {}", lim, f.Bind(p.offset));
    auto rows = Run(*db_, ctx, sql, f.params);
    if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), p.detail ? "failed to query with detail" : "failed to query"));
    std::vector<model::SysLog> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) {
      model::SysLog l;
      if (auto id = tvorm::ParseUuid(r[0].Text())) l.id = *id;
      l.category = std::string(r[1].Text());
      boost::system::error_code ec;
      auto ev = boost::json::parse(r[2].Text(), ec);
      // An event that does not parse becomes an empty object, so one bad row does not fail the
      // whole page.
      l.event.value = ec ? boost::json::value(boost::json::object()) : std::move(ev);
      l.template_revision = static_cast<std::int32_t>(r[3].Int().value_or(0));
      l.template_text = std::string(r[4].Text());
      if (!r[5].IsNull()) l.created_at = model::Time(std::chrono::microseconds(r[5].Int().value_or(0)));
      out.push_back(std::move(l));
    }
    return std::pair{std::move(out), SysLogPagination{p.offset, p.limit, *total}};
  }

  pellix::Result<std::int64_t> QuerySysLogCount(const pellix::Context& ctx,
                                                const std::vector<SysLogOption>& opts) override {
    auto n = Count(ctx, Apply(opts, 0));
    if (!n) return pellix::Fail(pellix::Wrap(n.error(), "failed to get total count"));
    return n;
  }

  pellix::Result<std::unique_ptr<SysLogCountsResult>> QuerySysLogCountsByEventDataFields(
      const pellix::Context& ctx, const std::vector<std::string>& fields,
      const std::vector<SysLogOption>& opts) override {
    // Without a field the GROUP BY below would be empty, which is not valid SQL.
    if (fields.empty()) return pellix::Fail(pellix::Error(kMissingEventDataFields));
    const SysLogParameter p = Apply(opts, 0);
    Filter f;
    AddCommon(f, p);
    std::vector<std::string> selects{"COUNT(*) AS count"}, groups;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // The field name is bound once and its placeholder used in both the select list and the
      // condition. The cast is needed because the -> operator accepts a text key or an integer
      // index. The alias f0, f1 and so on comes from the position, so a caller's name never
      // becomes part of the SQL text.
      const std::string name = f.Bind(fields[i]);
      const std::string text = fmt::format("sys_logs.event->'data'->{}::text->>'text'", name);
      selects.push_back(fmt::format("{} AS f{}", text, i));
      groups.push_back(fmt::format("f{}", i));
      // Also drops rows where the field is missing, since comparing NULL yields NULL. A log is
      // therefore counted only if all the fields have a text.
      f.conds.push_back(text + " <> ''");
    }
    const std::string sql = fmt::format("SELECT {} FROM sys_logs{} GROUP BY {}", fmt::join(selects, ", "), f.Where(),
                                        fmt::join(groups, ", "));
    auto rows = Run(*db_, ctx, sql, f.params);
    if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "failed to query group counts"));
    std::map<std::string, std::int64_t> results;
    for (const auto& r : *rows) {
      auto count = r[0].Int();
      if (!count) return pellix::Fail(pellix::Wrap(count.error(), "failed to scan row"));
      std::vector<std::string> parts;
      // Column 0 is the count, so field i sits in column i + 1.
      for (std::size_t i = 0; i < fields.size(); ++i) parts.emplace_back(r[i + 1].Text());
      results[fmt::format("{}", fmt::join(parts, ","))] = *count;
    }
    return std::unique_ptr<SysLogCountsResult>(std::make_unique<CountsResult>(fields, std::move(results)));
  }

  // Works in two steps: find known words that contain the first keyword, then count the messages
  // containing each of them. Further keywords and the event types are not used; category and times
  // are.
  pellix::Result<std::vector<model::SysLogKeywordRecommendationItem>> RecommendKeywords(
      const pellix::Context& ctx, const std::vector<SysLogOption>& opts) override {
    const SysLogParameter p = Apply(opts, 5);
    if (p.keywords.empty() || p.keywords.front().empty()) return std::vector<model::SysLogKeywordRecommendationItem>{};
    const std::string& w = p.keywords.front();
    // No message and no known word holds such a word.
    if (!db::ValidText(w)) return std::vector<model::SysLogKeywordRecommendationItem>{{w, 0}};
    // similarity() comes from the pg_trgm extension. The limit, 5 by default, applies to these
    // words and not to the final list.
    auto similar = Run(*db_, ctx,
                       "SELECT word, similarity(word, $1) AS sim FROM sys_log_keywords WHERE word ILIKE $2 "
                       "ORDER BY sim DESC, word LIMIT $3",
                       {db::Param(w), db::Param(ContainsPattern(w)), db::Param(p.limit)});
    if (!similar) return pellix::Fail(pellix::Wrap(similar.error(), "failed to find similar keywords"));
    std::vector<std::string> words;
    for (const auto& r : *similar) words.emplace_back(r[0].Text());
    // The asked word is counted too, even when it is not a known keyword, so the answer can hold
    // one entry more than the limit.
    if (words.empty() || words.front() != w) words.push_back(w);
    log_->Debug("top similar words: {}", words);
    Filter f;
    std::vector<std::string> subs;
    for (const auto& word : words) {
      Filter part;
      // The parameter list moves from one subquery to the next while the conditions start afresh,
      // so numbering runs through the whole statement. Without category and times, the first word
      // takes $1 and $2, the second $3 and $4.
      part.params = std::move(f.params);
      const std::string kw = part.Bind(word);
      AddCategory(part, p.category);
      AddTime(part, p);
      part.conds.push_back("message ILIKE " + part.Bind(ContainsPattern(word)));
      subs.push_back(fmt::format("SELECT {}::text AS keyword, count(*) AS count FROM sys_logs{}", kw, part.Where()));
      f.params = std::move(part.params);
    }
    // UNION without ALL merges identical rows, so a word that got into the list twice appears
    // once. The ORDER BY applies to the combined result.
    const std::string sql = fmt::format("{} ORDER BY count DESC, keyword", fmt::join(subs, " UNION "));
    auto rows = Run(*db_, ctx, sql, f.params);
    if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "failed to union"));
    std::vector<model::SysLogKeywordRecommendationItem> out;
    for (const auto& r : *rows) out.push_back({std::string(r[0].Text()), r[1].Int().value_or(0)});
    return out;
  }

 private:
  // Ignores offset, limit and detail. Errors go back without context, which the callers add.
  pellix::Result<std::int64_t> Count(const pellix::Context& ctx, const SysLogParameter& p) {
    Filter f;
    AddCommon(f, p);
    PX_ASSIGN_OR_RETURN(auto rows, Run(*db_, ctx, "SELECT count(*) FROM sys_logs" + f.Where(), f.params));
    if (rows.empty()) return std::int64_t{0};
    return rows[0][0].Int();
  }

  std::shared_ptr<db::Service> db_;
  pellix::logger::LoggerPtr log_;
};

// mu guards by_type. The transparent comparator allows lookups by string_view without building a
// string.
struct Templates {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> by_type;
};
// Created on first use and deliberately never freed, so it stays usable for code that runs during
// program exit.
Templates& TemplateTable() {
  static auto* t = new Templates();
  return *t;
}

}  // namespace

// DISTINCT ON keeps the first row per type, which the descending order makes the highest revision.
// If the query fails, the error is logged and the table keeps what it held before.
void InitEventTypeToTemplateMap(const pellix::Context& ctx, db::Service& d, const pellix::logger::Logger& log) {
  auto rows = d.Query(ctx,
                      "SELECT DISTINCT ON (event_type) event_type, template FROM sys_log_templates "
                      "ORDER BY event_type, revision DESC");
  if (!rows) {
    log.Error("load event type templates failed: {}", rows.error());
    return;
  }
  // Filled before the lock is taken, so readers wait only for the exchange and never see a
  // half-loaded table.
  std::map<std::string, std::string, std::less<>> loaded;
  for (const auto& r : *rows) loaded.emplace(std::string(r[0].Text()), std::string(r[1].Text()));
  auto& t = TemplateTable();
  std::lock_guard lock(t.mu);
  t.by_type = std::move(loaded);
}

// Returns a copy, because a reload may replace the map as soon as the lock is released. An unknown
// type gives an empty string, just like a type whose template is empty.
std::string EventTypeTemplate(std::string_view event_type) {
  auto& t = TemplateTable();
  std::lock_guard lock(t.mu);
  auto it = t.by_type.find(event_type);
  return it == t.by_type.end() ? std::string() : it->second;
}

// db must not be null, since the queries dereference it unchecked; log may be.
std::shared_ptr<LogQueryEngine> NewLogCenter(std::shared_ptr<db::Service> db, pellix::logger::LoggerPtr log) {
  return std::make_shared<LogCenter>(std::move(db), std::move(log));
}

}  // namespace tavix::sysevent
