/* The floor the benchmark holds certpull against: the least a client can do
 * with the same OpenSSL to fetch the reply. One TCP connection, TLS with the
 * peer checked against one CA file, then COUNT plain HTTP/1.1 GETs on it,
 * each read to its Content-Length and dropped. No HTTP library, no JSON, no
 * files written.
 *
 *     floor HOST PORT CA-FILE PATH [COUNT]
 *
 * Exit status 0 only if every reply was a 200 read in full.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

static char buffer[1 << 16];

/* Reads one reply; 0 when it was a 200 read in full. */
static int read_reply(SSL* ssl) {
    size_t have = 0;
    char* end = NULL;
    while (!end) {
        if (have == sizeof buffer - 1) return 1;
        int got = SSL_read(ssl, buffer + have, (int)(sizeof buffer - 1 - have));
        if (got <= 0) return 1;
        have += (size_t)got;
        buffer[have] = '\0';
        end = strstr(buffer, "\r\n\r\n");
    }
    if (strncmp(buffer, "HTTP/1.1 200", 12) != 0) return 1;
    const char* length_field = strcasestr(buffer, "\r\ncontent-length:");
    if (!length_field || length_field > end) return 1;
    size_t body = strtoul(length_field + 17, NULL, 10);
    size_t seen = have - (size_t)(end + 4 - buffer);
    while (seen < body) {
        int got = SSL_read(ssl, buffer, (int)sizeof buffer);
        if (got <= 0) return 1;
        seen += (size_t)got;
    }
    return seen == body ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: floor HOST PORT CA-FILE PATH [COUNT]\n");
        return 2;
    }
    const long count = argc > 5 ? strtol(argv[5], NULL, 10) : 1;
    struct sockaddr_in address = {.sin_family = AF_INET,
                                  .sin_port = htons((uint16_t)atoi(argv[2]))};
    if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1 || count < 1) return 2;

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context || SSL_CTX_load_verify_locations(context, argv[3], NULL) != 1) return 1;
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, NULL);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
    SSL* ssl = SSL_new(context);
    if (!ssl || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), argv[1]) != 1) return 1;
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    char request[1024];
    int length =
        snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: %s\r\n\r\n", argv[4], argv[1]);
    if (length <= 0 || (size_t)length >= sizeof request) return 2;
    for (long i = 0; i < count; ++i) {
        if (SSL_write(ssl, request, length) != length || read_reply(ssl) != 0) return 1;
    }
    return 0;
}
