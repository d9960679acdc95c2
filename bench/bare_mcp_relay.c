/* The bare baseline of mcp_ping_bench: a program of its own, as a tool
   server is, that reads one line at a time from standard input, makes one
   loopback HTTP exchange on a fresh connection to 127.0.0.1:<port> for it,
   and writes the answer's body back as one line. */

#define _GNU_SOURCE
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int write_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n <= 0) return 0;
    bytes += n;
    size -= (size_t)n;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons((unsigned short)atoi(argv[1]));
  static const char request[] = "POST /invoke HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
  char* line = NULL;
  size_t capacity = 0;
  static char answer[65536];
  while (getline(&line, &capacity, stdin) > 0) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || connect(s, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
    write_all(s, request, sizeof request - 1);
    size_t got = 0;
    for (ssize_t n; got < sizeof answer && (n = read(s, answer + got, sizeof answer - got)) > 0;)
      got += (size_t)n;
    close(s);
    const char* body = memmem(answer, got, "\r\n\r\n", 4);
    body = body ? body + 4 : answer + got;
    size_t size = (size_t)(answer + got - body);
    char reply[65536 + 1];
    memcpy(reply, body, size);
    reply[size] = '\n';
    if (!write_all(1, reply, size + 1)) return 1;
  }
  free(line);
  return 0;
}
