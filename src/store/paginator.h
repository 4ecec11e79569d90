// Pages over a query: the query becomes a subquery named s, whose rows are counted and of which
// one page is fetched with LIMIT size OFFSET page * size.
//
//   PageRequest req = PageRequest::FromQuery([&](std::string_view k) { return param(k); });
//   auto page = Paginate(db, "SELECT ... WHERE file_metadata.uid = ?", {Arg(uid)}, req);
//   Json body = page->Envelope(items_json);   // items, page, size, max_page, total_pages, ...
//
// Request: "page" (zero-based; missing or not a number: 0), "size" (missing, not a number or 0:
// 10), "sort" (comma-separated columns, "-" prefix for descending), "order" ("desc" in any case
// makes the unprefixed columns descending), "filters" (below). Column names are quoted
// identifiers, values are bound; nothing from the request is spliced into SQL as is. When the
// query's columns share a name (a join of two tables with an id each), the name means the first
// of them and "table.column" names the others. A sort or filter column the query does not have is
// an error of kind kInvalidArgument, "unknown column: <name>".
//
// Filters (JSON): one condition ["column", "op", value] or a list of conditions joined by ["and"]
// or ["or"], e.g. [["status","=","failed"],["and"],["size",">",10]]. Operators: = != <> > >= < <=
// like ilike "not like" in "not in" is "is not" (the last two with null only).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/column_types.h"
#include "store/db.h"

namespace semsearch::store {

struct PageRequest {
  int64_t page = 0;
  int64_t size = 10;
  std::string sort;
  std::string order;
  std::string filters;
  // Set by the caller, not the request: columns (unique together) that end every order, so that
  // consecutive pages never share or skip a row.
  std::vector<std::string> stable_order;

  static PageRequest FromQuery(const std::function<std::string(std::string_view)>& param);
};

struct Page {
  Rows rows;  // the page's rows
  int64_t page = 0;
  int64_t size = 10;
  int64_t max_page = 0;
  int64_t total_pages = 0;
  int64_t total = 0;
  bool last = false;
  bool first = false;
  int64_t visible = 0;

  // The page envelope around the items (an array, [] when empty).
  Json Envelope(Json items) const;
};

Result<Page> Paginate(const Querier& q, const Sql& query, std::span<const Arg> args,
                      const PageRequest& request);

}  // namespace semsearch::store
