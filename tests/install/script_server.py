"""An HTTPS server on 127.0.0.1 for the install download tests: bodies whose end the client
can or cannot know, and a plain HTTP server beside it that would answer.

Usage: script_server.py CERT KEY ROOT. Prints the HTTPS port and the plain HTTP port on one
line, then serves until its standard input closes (the test ends) or two minutes pass.

  /no-length/<path>        the first half of the file, no Content-Length, then the connection
                           closes without TLS close_notify: what a cut connection looks like
  /no-length-whole/<path>  the same with the whole file: complete, but nothing says so
  /chunked/<path>          the file in two chunks and the last chunk
  /chunked-cut/<path>      the first chunk only, then the connection closes
  /redirect-plain/<path>   302 to /files/<path> on the plain HTTP server

The plain HTTP server answers /files/<path> with the file and its length.
"""
import os
import socket
import ssl
import sys
import threading


def respond(stream, root, target, plain_port):
    route, _, rest = target.lstrip("/").partition("/")
    if route == "redirect-plain":
        location = f"http://127.0.0.1:{plain_port}/files/{rest}"
        stream.sendall(f"HTTP/1.1 302 Found\r\nLocation: {location}\r\nContent-Length: 0\r\n"
                    "Connection: close\r\n\r\n".encode())
        return
    path = os.path.realpath(os.path.join(root, rest))
    if not path.startswith(root + os.sep) or not os.path.isfile(path):
        stream.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        return
    with open(path, "rb") as f:
        body = f.read()
    half = len(body) // 2
    if route in ("no-length", "no-length-whole"):
        stream.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
        stream.sendall(body[:half] if route == "no-length" else body)
    elif route == "files" and plain_port is None:
        stream.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
        stream.sendall(body)
    elif route in ("chunked", "chunked-cut"):
        stream.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
        chunks = [body[:half]] if route == "chunked-cut" else [body[:half], body[half:], b""]
        for chunk in chunks:
            stream.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))
    else:
        stream.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def serve(context, conn, root, plain_port):
    try:
        stream = context.wrap_socket(conn, server_side=True) if context else conn
    except (OSError, ssl.SSLError):
        conn.close()
        return
    try:
        request = b""
        while b"\r\n\r\n" not in request:
            data = stream.recv(4096)
            if not data:
                return
            request += data
        respond(stream, root, request.split(b" ")[1].decode("ascii", "replace"), plain_port)
    except (OSError, ssl.SSLError, IndexError):
        pass
    finally:
        # Shutting down the socket beneath TLS sends no close_notify.
        try:
            stream.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        stream.close()


def listen():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    return listener


def accept(listener, context, root, plain_port):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(context, conn, root, plain_port), daemon=True).start()


def main():
    cert, key, root = sys.argv[1], sys.argv[2], os.path.realpath(sys.argv[3])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    secure, plain = listen(), listen()
    plain_port = plain.getsockname()[1]
    print(secure.getsockname()[1], plain_port, flush=True)
    for args in ((plain, None, root, None), (secure, context, root, plain_port)):
        threading.Thread(target=accept, args=args, daemon=True).start()
    # Ends when the test closes standard input, or after two minutes whatever happens.
    waiter = threading.Thread(target=sys.stdin.buffer.read, daemon=True)
    waiter.start()
    waiter.join(120)
    os._exit(0)


main()
