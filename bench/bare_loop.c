/* The machine's ceiling for one connection per request: accept, read the
   request head, write a fixed JSON answer, close. One thread. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  /* The port comes from the first argument, else 18900; atoi gives 0 for text that is not a
     number. */
  int port = argc > 1 ? atoi(argv[1]) : 18900;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  /* Bound to the loopback address only, so only clients on this machine can connect. */
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, (struct sockaddr*)&addr, sizeof addr) || listen(s, 1024)) {
    perror("bind");
    return 1;
  }
  const char* body = "{\"ok\":true,\"version\":\"2.3.107\",\"name\":\"Quorvane 2.3.107\"}";
  char answer[512];
  /* The whole response is formatted once, before the loop; Content-Length is the body's byte
     count, and n, the formatted length, is what every write sends. */
  int n = snprintf(answer, sizeof answer,
                   "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: %zu\r\n\r\n%s",
                   strlen(body), body);
  printf("listening %d\n", port);
  fflush(stdout);
  for (;;) {
    int c = accept(s, NULL, NULL);
    if (c < 0) continue;
    char buf[4096];
    size_t got = 0;
    /* Reads until the blank line that ends the request head, end of stream, an error, or 4095
       bytes; one byte is held back for the terminator so strstr always sees a terminated string. */
    while (got < sizeof buf - 1) {
      ssize_t r = read(c, buf + got, sizeof buf - 1 - got);
      if (r <= 0) break;
      got += (size_t)r;
      buf[got] = 0;
      if (strstr(buf, "\r\n\r\n")) break;
    }
    ssize_t w = write(c, answer, (size_t)n);
    (void)w;
    close(c);
  }
}
