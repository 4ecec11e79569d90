/*
 * Builds paged reads over a caller's query. Paginate turns the request's filter JSON into a WHERE
 * clause with bound values and its sort string into an ORDER BY. It checks every named column
 * against the subquery's real column names; when names repeat, a column alias list renames the
 * later ones "table.column". It then runs one count and one LIMIT/OFFSET fetch over the same FROM
 * clause. Column names from the request enter SQL through QuoteIdentifier and its values as bound
 * args; PageRequest::FromQuery reads the raw parameters and Page::Envelope shapes the result.
 */
#include "store/paginator.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/strings.h"

namespace semsearch::store {
namespace {

// Decimal integer or nullopt (no sign handling beyond a leading '-', no trailing junk).
std::optional<int64_t> ParseInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  // from_chars reports out-of-range input as an error, so "99999999999999999999" gives nullopt
  // rather than a wrapped number; the end check rejects input such as "12abc".
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Integers are tested before other numbers, so 3 binds as int64 and 3.5 as double. Condition
// rejects arrays and objects before calling this.
Arg JsonArg(const Json& v) {
  if (v.is_null()) return Arg(std::nullopt);
  if (v.is_string()) return Arg(v.get<std::string>());
  if (v.is_boolean()) return Arg(v.get<bool>());
  if (v.is_number_integer()) return Arg(v.get<int64_t>());
  if (v.is_number()) return Arg(v.get<double>());
  return Arg(v.dump());
}

// Appends one [column, op, value] condition to *sql and its value to *args, and records the column
// so Paginate can check that it exists. The operator is trimmed and lowercased, so " LIKE " counts
// as like.
Status Condition(const Json& c, std::string* sql, std::vector<Arg>* args,
                 std::vector<std::string>* columns) {
  if (!c.is_array() || c.size() != 3 || !c[0].is_string() || !c[1].is_string()) {
    return Error("invalid filter condition", ErrorKind::kInvalidArgument);
  }
  std::string col = c[0].get<std::string>();
  columns->push_back(col);
  std::string op = Lower(Trim(c[1].get<std::string>()));
  const Json& v = c[2];
  std::string lhs = QuoteIdentifier(col);
  // IS and IS NOT bind nothing and accept only null: ["a","is",null] becomes "a" IS NULL.
  if (op == "is" || op == "is not") {
    if (!v.is_null()) return Error("invalid filter value", ErrorKind::kInvalidArgument);
    *sql += lhs + (op == "is" ? " IS NULL" : " IS NOT NULL");
    return OkStatus();
  }
  if (op == "in" || op == "not in") {
    if (!v.is_array()) return Error("invalid filter value", ErrorKind::kInvalidArgument);
    std::vector<std::optional<std::string>> values;
    for (const auto& e : v) {
      if (e.is_null()) {
        values.push_back(std::nullopt);
      } else {
        values.push_back(e.is_string() ? e.get<std::string>() : e.dump());
      }
    }
    *sql += "(" + lhs + "::text" + (op == "in" ? " IN ?" : " NOT IN ?") + ")";
    // Both sides compare as text. The column is cast to text, and each non-string element becomes
    // its JSON text, so 10 is compared as "10".
    args->push_back(Arg::List(std::move(values)));
    return OkStatus();
  }
  static const char* kOps[] = {"=", "!=", "<>", ">", ">=", "<", "<=", "like", "ilike", "not like"};
  if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps)) {
    return Error("invalid filter operator: " + op, ErrorKind::kInvalidArgument);
  }
  if (v.is_array() || v.is_object()) return Error("invalid filter value", ErrorKind::kInvalidArgument);
  // The symbolic operators are already valid SQL once they match kOps; only the word operators are
  // rewritten in upper case.
  std::string sql_op = op == "like" ? "LIKE" : op == "ilike" ? "ILIKE" : op == "not like" ? "NOT LIKE" : op;
  // Text values compare with the column as text, so any column type can be filtered.
  if (v.is_string()) lhs += "::text";
  *sql += lhs + " " + sql_op + " ?";
  args->push_back(JsonArg(v));
  return OkStatus();
}

// The WHERE condition of a filter expression ("" when there is none).
Status FilterSql(const std::string& filters, std::string* sql, std::vector<Arg>* args,
                 std::vector<std::string>* columns) {
  if (Trim(filters).empty()) return OkStatus();
  Json j = Json::parse(filters, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Error("invalid filters", ErrorKind::kInvalidArgument);
  if (j.empty()) return OkStatus();
  // A first element that is not an array means the whole value is one condition, e.g.
  // ["status","=","failed"].
  if (!j[0].is_array()) return Condition(j, sql, args, columns);
  // Elements must alternate condition, join, condition, and so on. An even count ends on a join
  // and is rejected below.
  bool expect_condition = true;
  for (const auto& part : j) {
    if (expect_condition) {
      if (Status s = Condition(part, sql, args, columns); !s.ok()) return s;
    } else {
      std::string join = part.is_array() && part.size() == 1 && part[0].is_string()
                             ? Lower(part[0].get<std::string>())
                             : "";
      // Conditions are joined as written with no parentheses, so SQL precedence applies and AND
      // binds tighter than OR.
      if (join != "and" && join != "or") return Error("invalid filters", ErrorKind::kInvalidArgument);
      *sql += join == "and" ? " AND " : " OR ";
    }
    expect_condition = !expect_condition;
  }
  if (expect_condition) return Error("invalid filters", ErrorKind::kInvalidArgument);
  return OkStatus();
}

// The column names of a sort parameter, without their "-" prefixes.
std::vector<std::string> SortColumns(const std::string& sort) {
  std::vector<std::string> out;
  size_t i = 0;
  // Uses the same splitting as OrderSql: "status, -id" gives {status, id}. The <= bound lets an
  // empty last piece be read, and the npos break ends the loop.
  while (i <= sort.size()) {
    size_t comma = sort.find(',', i);
    std::string name = Trim(std::string_view(sort).substr(i, comma == std::string::npos ? sort.npos : comma - i));
    if (!name.empty() && name[0] == '-') name = Trim(name.substr(1));
    if (!name.empty()) out.push_back(name);
    if (comma == std::string::npos) break;
    i = comma + 1;
  }
  return out;
}

// " ORDER BY" over the requested columns, then the stable columns that break their ties.
std::string OrderSql(const std::string& sort, const std::string& order,
                     const std::vector<std::string>& stable_order) {
  // order=desc flips only the unprefixed columns, and a '-' always means DESC. So "-a,b" with
  // order asc gives a DESC, b ASC.
  const bool desc = Lower(order) == "desc";
  std::vector<std::string> terms;
  size_t i = 0;
  while (i <= sort.size()) {
    size_t comma = sort.find(',', i);
    std::string name = Trim(std::string_view(sort).substr(i, comma == std::string::npos ? sort.npos : comma - i));
    if (!name.empty()) {
      bool d = desc;
      if (name[0] == '-') {
        d = true;
        name = Trim(name.substr(1));
      }
      if (!name.empty()) terms.push_back(QuoteIdentifier(name) + (d ? " DESC" : " ASC"));
    }
    if (comma == std::string::npos) break;
    i = comma + 1;
  }
  // Stable columns always come last and ascending, whatever the order, so ties in the requested
  // sort resolve the same way on every page.
  for (const auto& name : stable_order) terms.push_back(QuoteIdentifier(name) + " ASC");
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? " ORDER BY " : ", ") + t;
  return out;
}

struct ColumnNames {
  std::vector<std::string> names;  // every column of the subquery, in order
  bool renamed = false;            // some names were made distinct
};

// The subquery's column names. When some of its columns share a name (a join of tables that both
// have an id, say), which would make sorting or filtering on that name ambiguous, the first keeps
// the name and each later one is named after its table, "table.column".
Result<ColumnNames> DistinctColumnNames(const Querier& q, const Sql& query,
                                        std::span<const Arg> args) {
  // LIMIT 0 returns no rows but still gives the column names and source tables, with the caller's
  // args bound.
  auto probe = q.QueryArgs(Sql("SELECT * FROM (" + query.text + ") s LIMIT 0", query.location), args);
  if (!probe.ok()) return probe.error();
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  bool shared = false;
  for (int c = 0; c < probe->columns(); ++c) {
    names.emplace_back(probe->ColumnName(c));
    shared = !seen.insert(names.back()).second || shared;
  }
  if (!shared) return ColumnNames{std::move(names), false};
  seen.clear();
  std::unordered_map<uint32_t, std::string> tables;  // looked up once per table
  for (int c = 0; c < probe->columns(); ++c) {
    // The first occurrence of a name keeps it. For f.*, g.* the columns are id, uid, status, size,
    // id, f_id, note, and the fifth becomes g.id.
    if (seen.insert(names[c]).second) continue;
    std::string table;
    // When ColumnTable gives 0, or the table-name lookup fails, the prefix is "column" plus the
    // 1-based position, e.g. column5.id.
    if (uint32_t oid = probe->ColumnTable(c); oid != 0) {
      auto [it, added] = tables.try_emplace(oid);
      if (added) {
        auto rel = q.QueryFirst("SELECT relname FROM pg_class WHERE oid = ?::bigint::oid",
                                static_cast<int64_t>(oid));
        if (rel.ok()) it->second = std::string(rel->Text(0, 0));
      }
      table = it->second;
    }
    names[c] = (table.empty() ? "column" + std::to_string(c + 1) : table) + "." + names[c];
    seen.insert(names[c]);
  }
  return ColumnNames{std::move(names), true};
}

}  // namespace

PageRequest PageRequest::FromQuery(const std::function<std::string(std::string_view)>& param) {
  PageRequest r;
  // Only positive values replace the defaults, so "0", "-3" and "x" all leave page 0 and size 10.
  if (auto p = ParseInt(param("page")); p && *p > 0) r.page = *p;
  if (auto s = ParseInt(param("size")); s && *s > 0) r.size = *s;
  r.sort = param("sort");
  r.order = param("order");
  r.filters = param("filters");
  return r;
}

Json Page::Envelope(Json items) const {
  Json j = Json::object();
  // An items value that is not an array is replaced by an empty array.
  j["items"] = items.is_array() ? std::move(items) : Json::array();
  j["page"] = page;
  j["size"] = size;
  j["max_page"] = max_page;
  j["total_pages"] = total_pages;
  j["total"] = total;
  j["last"] = last;
  j["first"] = first;
  j["visible"] = visible;
  return j;
}

// Args go in this order: the caller's args, then one per filter value, then LIMIT and OFFSET. This
// matches the order of the ? marks in the final SQL.
Result<Page> Paginate(const Querier& q, const Sql& query, std::span<const Arg> args,
                      const PageRequest& request) {
  Page page;
  page.page = std::max<int64_t>(0, request.page);
  page.size = request.size > 0 ? request.size : 10;
  std::vector<Arg> all(args.begin(), args.end());
  std::string where;
  // Sort, filter and stable columns are gathered so that each one is checked against the query's
  // columns before it reaches SQL.
  std::vector<std::string> named = SortColumns(request.sort);
  if (Status s = FilterSql(request.filters, &where, &all, &named); !s.ok()) return s.error();
  named.insert(named.end(), request.stable_order.begin(), request.stable_order.end());
  std::string alias = "s";
  // The probe query runs only when some column is named; otherwise the subquery is used as is.
  if (!named.empty()) {
    auto columns = DistinctColumnNames(q, query, args);
    if (!columns.ok()) return columns.error();
    const auto& names = columns->names;
    // A name the query does not have is the caller's mistake, told as such (rather than as the
    // database's failure).
    for (const auto& name : named) {
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        return Error("unknown column: " + name, ErrorKind::kInvalidArgument);
      }
    }
    // When names were changed, the alias lists every column, e.g. s("id", ..., "g.id", ...), so
    // WHERE and ORDER BY see the new names.
    for (size_t c = 0; columns->renamed && c < names.size(); ++c) {
      alias += (c == 0 ? "(" : ", ") + QuoteIdentifier(names[c]) + (c + 1 == names.size() ? ")" : "");
    }
  }
  std::string from = "FROM (" + query.text + ") " + alias + (where.empty() ? "" : " WHERE " + where);

  // The count uses the same FROM and filter args as the fetch; LIMIT and OFFSET are appended to
  // all only afterwards.
  auto count = q.QueryArgs(Sql("SELECT count(*) " + from, query.location), all);
  if (!count.ok()) return count.error();
  page.total = count->Get<int64_t>(0, 0).value_or(0);

  // page * size, saturated so a huge page number cannot overflow.
  const int64_t max = std::numeric_limits<int64_t>::max();
  // Page 9223372036854775807 at size 1000 gives offset INT64_MAX, which returns an empty page
  // instead of overflowing.
  int64_t offset = page.page > max / page.size ? max : page.page * page.size;
  all.push_back(Arg(page.size));
  all.push_back(Arg(offset));
  auto rows = q.QueryArgs(
      Sql("SELECT * " + from + OrderSql(request.sort, request.order, request.stable_order) +
              " LIMIT ? OFFSET ?",
          query.location),
      all);
  if (!rows.ok()) return rows.error();
  page.rows = *rows;
  page.visible = rows->size();
  // Ceiling division: 5 rows at size 2 give 2 + 1 = 3 pages, and so max_page 2.
  page.total_pages = page.total / page.size + (page.total % page.size != 0 ? 1 : 0);
  page.max_page = page.total_pages > 0 ? page.total_pages - 1 : 0;
  // A page past the end is not last, and since its offset is non-zero it is not first either.
  page.last = page.page == page.max_page;
  // With zero rows, page 0 has offset 0 and max_page 0, so it is both first and last.
  page.first = offset == 0;
  return page;
}

}  // namespace semsearch::store
