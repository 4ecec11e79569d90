// Rows: the accessors of a query's result, read straight from libpq's result.
#include <libpq-fe.h>

#include <cstdlib>

#include "store/db.h"

namespace semsearch::store {

// A count printed by PQcmdTuples, for example "3" after an UPDATE of three rows, gives 3. When it
// prints nothing, a tuples result falls back to its row count. A null result leaves rows_affected_
// as it was initialised.
Rows::Rows(std::shared_ptr<PGresult> result) : result_(std::move(result)) {
  if (!result_) return;
  const char* tuples = PQcmdTuples(result_.get());
  if (tuples != nullptr && *tuples != '\0') {
    rows_affected_ = std::strtoll(tuples, nullptr, 10);
  } else if (PQresultStatus(result_.get()) == PGRES_TUPLES_OK) {
    rows_affected_ = PQntuples(result_.get());
  }
}

// With no result, every accessor returns an empty value instead of calling libpq.
int Rows::size() const { return result_ ? PQntuples(result_.get()) : 0; }
int Rows::columns() const { return result_ ? PQnfields(result_.get()) : 0; }

std::string_view Rows::ColumnName(int column) const {
  if (!result_ || column < 0 || column >= columns()) return {};
  const char* n = PQfname(result_.get(), column);
  return n ? std::string_view(n) : std::string_view();
}

uint32_t Rows::ColumnTable(int column) const {
  if (!result_ || column < 0 || column >= columns()) return 0;
  const Oid table = PQftable(result_.get(), column);
  // A column that does not come from a table column gives InvalidOid, which is reported as 0.
  return table == InvalidOid ? 0 : static_cast<uint32_t>(table);
}

int Rows::ColumnIndex(std::string_view name) const {
  // Exact, case-sensitive match (PQfnumber would fold case and parse quotes).
  for (int c = 0; c < columns(); ++c) {
    if (ColumnName(c) == name) return c;
  }
  return -1;
}

// The cell stays null when the result is missing, the position is out of range or the value is SQL
// NULL. The text views libpq's memory and is valid only while result_ lives.
Cell Rows::At(int row, int column) const {
  Cell cell;
  if (!result_ || row < 0 || row >= size() || column < 0 || column >= columns()) return cell;
  if (PQgetisnull(result_.get(), row, column)) return cell;
  cell.null = false;
  cell.text = std::string_view(PQgetvalue(result_.get(), row, column),
                               static_cast<size_t>(PQgetlength(result_.get(), row, column)));
  return cell;
}

// An unknown name gives index -1 and so reads as a null cell.
Cell Rows::At(int row, std::string_view column) const { return At(row, ColumnIndex(column)); }

bool Row::IsNull(std::string_view column) const { return rows_->IsNull(index_, column); }
std::string_view Row::Text(std::string_view column) const { return rows_->Text(index_, column); }

}  // namespace semsearch::store
