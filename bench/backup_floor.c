/* The floor of a day's first start: a bare program that copies the database
 * file, as cp does, and runs PRAGMA quick_check on the copy.
 *   backup_floor <database> <copy>
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "sqlite3.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: backup_floor <database> <copy>\n");
    return 2;
  }
  int in = open(argv[1], O_RDONLY);
  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0) return 1;
  static char chunk[1 << 20];
  ssize_t n;
  while ((n = read(in, chunk, sizeof chunk)) > 0)
    if (write(out, chunk, (size_t)n) != n) return 1;
  close(in);
  if (n < 0 || close(out) != 0) return 1;

  sqlite3* db = NULL;
  sqlite3_stmt* check = NULL;
  if (sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, NULL) != SQLITE_OK) {
    fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    return 1;
  }
  int ok = sqlite3_step(check) == SQLITE_ROW &&
           strcmp((const char*)sqlite3_column_text(check, 0), "ok") == 0;
  sqlite3_finalize(check);
  sqlite3_close(db);
  return ok ? 0 : 1;
}
