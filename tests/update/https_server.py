"""A small HTTPS server on 127.0.0.1 for the updater's tests, and a plain-HTTP one beside it
that would answer the same requests.

Usage: https_server.py CERT KEY ROOT. Prints the HTTPS port and the plain port on one line,
then serves until its standard input closes (the test ends) or two minutes pass.

  /files/<path>          the file ROOT/<path>, read at each request
  /status/<code>         that status with an empty body
  /truncate/<path>       the file, announced longer than it is, then the connection closes
  /stall/<path>          the headers of the file, then nothing
  /redirect/<path>       302 to /files/<path> on this server
  /redirect-http/<path>  302 to /files/<path> on the plain-HTTP server
  /plain-requests        (HTTPS only) how many requests the plain-HTTP server has had
"""
import http.server
import os
import ssl
import sys
import threading
import time


def serve():
    cert, key, root = sys.argv[1], sys.argv[2], os.path.realpath(sys.argv[3])
    plain_requests = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def file(self, rest):
            path = os.path.realpath(os.path.join(root, rest))
            if not path.startswith(root + os.sep) or not os.path.isfile(path):
                return None
            with open(path, "rb") as f:
                return f.read()

        def answer(self, code, body=b"", length=None, headers=()):
            self.send_response(code)
            self.send_header("Content-Length", str(len(body) if length is None else length))
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()

        def do_GET(self):
            route, _, rest = self.path.lstrip("/").partition("/")
            port = httpd.server_address[1]
            if self.server is plain:
                plain_requests[0] += 1
            elif route == "plain-requests":
                self.answer(200, str(plain_requests[0]).encode())
                return
            if route == "status":
                self.answer(int(rest))
                return
            if route == "redirect":
                self.answer(302, headers=[("Location", f"https://127.0.0.1:{port}/files/{rest}")])
                return
            if route == "redirect-http":
                plain_port = plain.server_address[1]
                self.answer(302, headers=[("Location", f"http://127.0.0.1:{plain_port}/files/{rest}")])
                return
            body = self.file(rest)
            if body is None:
                self.answer(404)
                return
            if route == "files":
                self.answer(200, body)
            elif route == "truncate":
                self.answer(200, body[: len(body) // 2], length=len(body))
                self.close_connection = True
            elif route == "stall":
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.flush()
                time.sleep(20)
                self.close_connection = True
            else:
                self.answer(404)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

    httpd = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    httpd.socket = context.wrap_socket(httpd.socket, server_side=True,
                                       do_handshake_on_connect=False)
    plain = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    print(httpd.server_address[1], plain.server_address[1], flush=True)
    httpd.serve_forever()


def end_with_parent():
    sys.stdin.buffer.read()
    os._exit(0)


threading.Thread(target=end_with_parent, daemon=True).start()
threading.Timer(120, lambda: os._exit(0)).start()
serve()
