"""HTTP/2 and gzip against a real nginx that offers them."""
import os
import unittest

from harness import SERVICE_PORT, SUCCESS, Nginx, ServiceTestCase, reply_json


class Http2(ServiceTestCase):
    def test_http2_with_gzip_against_nginx(self):
        cert, key = self.pki.server
        body = os.path.join(self.work, "reply.json")
        with open(body, "w") as out:
            out.write(reply_json(key="K" * 4000, pem="P" * 4000))
        nginx = Nginx(os.path.join(self.work, "nginx"), f"""
    log_format probe '$server_protocol|$http_accept_encoding|$sent_http_content_encoding|$http_accept|$http_user_agent';
    server {{
        listen 127.0.0.1:{SERVICE_PORT} ssl http2;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        access_log logs/probe.log probe;
        gzip on;
        gzip_min_length 1;
        gzip_types application/json;
        location = /api/ssl {{
            default_type application/json;
            alias {body};
        }}
    }}""")
        self.servers.append(nginx)
        run = self.certpull("-domain", "d", *self.paths())
        self.assertEqual(run.stdout, SUCCESS)
        protocol, asked, sent, accept, agent = nginx.log("probe.log").strip().split("|")
        self.assertEqual((protocol, asked, sent, accept), ("HTTP/2.0", "gzip", "gzip", "-"))
        self.assertRegex(agent, r"^libcurl/\d")


if __name__ == "__main__":
    unittest.main()
