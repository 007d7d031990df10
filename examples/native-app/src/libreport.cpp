// libreport: what two libraries of the machine that built it say about
// themselves: SQLite answers a query, curl gives its version and those of
// the libraries it uses. wordfreq --libraries starts it.
#include <curl/curl.h>
#include <sqlite3.h>

#include <cstdio>

int main() {
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;
  const char* setup =
      "CREATE TABLE word (text TEXT, count INTEGER);"
      "INSERT INTO word VALUES ('cat', 3), ('dog', 1), ('mice', 1);";
  if (sqlite3_open(":memory:", &db) != SQLITE_OK || sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT sqlite_version(), SUM(count) FROM word", -1, &query, nullptr) != SQLITE_OK ||
      sqlite3_step(query) != SQLITE_ROW) {
    std::fprintf(stderr, "libreport: sqlite: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  std::printf("sqlite %s: %d words counted\n", reinterpret_cast<const char*>(sqlite3_column_text(query, 0)),
              sqlite3_column_int(query, 1));
  sqlite3_finalize(query);
  sqlite3_close(db);
  std::printf("curl %s\n", curl_version());
  return 0;
}
