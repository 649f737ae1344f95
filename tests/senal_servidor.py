#!/usr/bin/python3
"""Scripted signalling server for tests and demo runs.

Run with Debian's interpreter (it has python3-websockets):

    /usr/bin/python3 tests/senal_servidor.py --carpeta DIR [--tls valido|autofirmado|otro-nombre|ninguno]
                                             [--registrar-como ID] [--puerto N]

It listens on 127.0.0.1 (port N, or a free one) and serves WebSocket connections on any
path: "wss" with a certificate made at start with the openssl command line, or plain
"ws" with --tls ninguno. Certificates (kept in DIR and reused by later runs on it):

    valido       signed by the test CA DIR/ca.pem, for localhost and 127.0.0.1
    autofirmado  self-signed, for localhost and 127.0.0.1 (no CA vouches for it)
    otro-nombre  signed by the test CA, but for otro-nombre.example only

The agent under test trusts the test CA through OpenSSL's own environment:
SSL_CERT_FILE=DIR/ca.pem.

Protocol. One JSON object per line on standard output (events) and on standard input
(commands). The first event is

    {"evento":"escuchando","puerto":N,"url":"wss://localhost:N/senal","ca":"DIR/ca.pem"}

("url" is "ws://127.0.0.1:N/senal" without TLS). Then, for every connection n (1, 2, ...):

    {"evento":"conectado","conexion":n,"ruta":"/senal","sni":"localhost"}
                                                            the WebSocket handshake is done ("sni":
                                                            the TLS server name the client sent, or null)
    {"evento":"texto","conexion":n,"datos":"<the frame>"}   each text frame, exactly as received
    {"evento":"binario","conexion":n,"bytes":k}             each binary frame
    {"evento":"cerrado","conexion":n,"codigo":c}            the connection ended (c: close code or null)

Commands act on connection "conexion" when given, else on the newest one, and each is
answered by {"evento":"hecho","orden":"<name>"} once done (or {"evento":"fallo",
"orden":...,"mensaje":...}):

    {"orden":"mandar","texto":"..."}        send one text frame
    {"orden":"mandar","json":{...}}         send one text frame holding this JSON, compact
                                            (with "suelto":true "hecho" comes at once, before the
                                            frame has left; frames still leave in order)
    {"orden":"binario","hex":"00ff"}        send one binary frame
    {"orden":"ping"}                        send a ping; "hecho" comes when the pong is back
    {"orden":"cerrar","codigo":1000,"razon":"..."}
                                            orderly close (close frame and handshake)
    {"orden":"crudo","hex":"8102fffe","sordo":true}
                                            write these bytes on the connection as they are
                                            (a frame the library would never send); with
                                            "sordo" nothing more is read from the client, so a
                                            close it sends is never answered
    {"orden":"soltar"}                      drop the TCP connection at once, no close frame
    {"orden":"sordo"}                       stop reading from the client: its writes soon find
                                            the socket full (what the server sends meanwhile
                                            waits in its own buffer, which is never full: the
                                            server's reading never waits on its writing, not
                                            even to answer a ping)
    {"orden":"oir"}                         read from the client again
    {"orden":"cuenta"}                      answers {"evento":"cuenta","peticiones":k}: how many
                                            HTTP upgrade requests ever reached the server
    {"orden":"salir"}                       stop the server (end of standard input does too)

With --registrar-como ID every "registrar" frame is answered at once with
{"tipo":"registrado","id":ID,"ice":[]}, which is enough for a demo run of the window.
"""

import argparse
import asyncio
import fcntl
import json
import os
import ssl
import subprocess
import sys
import threading

import websockets


def emitir(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def clave_ec(ruta):
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", ruta)


def certificados(carpeta, tipo):
    """Makes (once per folder) the CA and the server certificate of `tipo`; returns (cert, key)."""
    os.makedirs(carpeta, exist_ok=True)
    with open(os.path.join(carpeta, "cerrojo"), "w") as cerrojo:
        fcntl.flock(cerrojo, fcntl.LOCK_EX)
        ca, ca_clave = os.path.join(carpeta, "ca.pem"), os.path.join(carpeta, "ca.key")
        if not os.path.exists(ca):
            clave_ec(ca_clave)
            openssl("req", "-x509", "-new", "-key", ca_clave, "-out", ca + ".tmp", "-days", "3",
                    "-subj", "/CN=Tolmira CA de pruebas",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign")
            os.rename(ca + ".tmp", ca)
        cert, clave = os.path.join(carpeta, tipo + ".pem"), os.path.join(carpeta, tipo + ".key")
        if not os.path.exists(cert):
            clave_ec(clave)
            if tipo == "autofirmado":
                openssl("req", "-x509", "-new", "-key", clave, "-out", cert + ".tmp", "-days", "3",
                        "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")
            else:
                nombres = "DNS:localhost,IP:127.0.0.1" if tipo == "valido" else "DNS:otro-nombre.example"
                pedido = os.path.join(carpeta, tipo + ".csr")
                extensiones = os.path.join(carpeta, tipo + ".ext")
                with open(extensiones, "w") as f:
                    f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                            "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n" % nombres)
                openssl("req", "-new", "-key", clave, "-out", pedido, "-subj", "/CN=servidor de pruebas")
                openssl("x509", "-req", "-in", pedido, "-CA", ca, "-CAkey", ca_clave, "-CAcreateserial",
                        "-out", cert + ".tmp", "-days", "3", "-extfile", extensiones)
            os.rename(cert + ".tmp", cert)
        return cert, clave


class Servidor:
    def __init__(self, registrar_como):
        self.conexiones = {}
        self.ultima = None
        self.siguiente = 1
        self.peticiones = 0
        self.registrar_como = registrar_como
        self.nombres_sni = {}

    def al_sni(self, objeto_ssl, nombre, contexto):
        self.nombres_sni[id(objeto_ssl)] = nombre

    async def contar(self, ruta, cabeceras):
        self.peticiones += 1
        return None

    async def atender(self, ws, ruta=None):
        n = self.siguiente
        self.siguiente += 1
        self.conexiones[n] = ws
        self.ultima = n
        objeto_ssl = ws.transport.get_extra_info("ssl_object")
        sni = self.nombres_sni.pop(id(objeto_ssl), None) if objeto_ssl is not None else None
        emitir({"evento": "conectado", "conexion": n, "ruta": ws.path, "sni": sni})
        try:
            async for m in ws:
                if isinstance(m, str):
                    emitir({"evento": "texto", "conexion": n, "datos": m})
                    if self.registrar_como is not None and self.es_registrar(m):
                        await ws.send(json.dumps({"tipo": "registrado", "id": self.registrar_como, "ice": []},
                                                 separators=(",", ":")))
                else:
                    emitir({"evento": "binario", "conexion": n, "bytes": len(m)})
        except websockets.ConnectionClosed:
            pass
        finally:
            self.conexiones.pop(n, None)
            emitir({"evento": "cerrado", "conexion": n, "codigo": ws.close_code})

    @staticmethod
    def es_registrar(texto):
        try:
            return json.loads(texto).get("tipo") == "registrar"
        except (ValueError, AttributeError):
            return False

    async def orden(self, o):
        nombre = o.get("orden")
        if nombre == "cuenta":
            emitir({"evento": "cuenta", "peticiones": self.peticiones})
            return
        if nombre == "salir":
            raise SystemExit(0)
        ws = self.conexiones.get(o.get("conexion", self.ultima))
        if ws is None:
            raise RuntimeError("no hay conexion")
        if nombre == "mandar":
            texto = json.dumps(o["json"], ensure_ascii=False, separators=(",", ":")) if "json" in o else o["texto"]
            if o.get("suelto"):
                asyncio.ensure_future(ws.send(texto))
            else:
                await ws.send(texto)
        elif nombre == "binario":
            await ws.send(bytes.fromhex(o.get("hex", "")))
        elif nombre == "ping":
            pong = await ws.ping()
            await asyncio.wait_for(pong, 30)
        elif nombre == "cerrar":
            await ws.close(o.get("codigo", 1000), o.get("razon", ""))
        elif nombre == "soltar":
            ws.transport.abort()
        elif nombre == "sordo":
            ws.transport.pause_reading()
        elif nombre == "oir":
            ws.transport.resume_reading()
        elif nombre == "crudo":
            if o.get("sordo"):
                ws.transport.pause_reading()
            ws.transport.write(bytes.fromhex(o.get("hex", "")))
        else:
            raise RuntimeError("orden desconocida")


async def principal(args):
    servidor = Servidor(args.registrar_como)
    contexto = None
    if args.tls != "ninguno":
        cert, clave = certificados(args.carpeta, args.tls)
        contexto = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        contexto.load_cert_chain(cert, clave)
        contexto.sni_callback = servidor.al_sni
    async with websockets.serve(servidor.atender, "127.0.0.1", args.puerto, ssl=contexto,
                                process_request=servidor.contar, ping_interval=None,
                                max_size=None, compression=None, write_limit=1 << 30) as s:
        puerto = s.sockets[0].getsockname()[1]
        url = ("wss://localhost:%d/senal" if contexto else "ws://127.0.0.1:%d/senal") % puerto
        emitir({"evento": "escuchando", "puerto": puerto, "url": url,
                "ca": os.path.join(args.carpeta, "ca.pem")})

        lineas = asyncio.Queue()
        bucle = asyncio.get_running_loop()

        def leer_entrada():
            for linea in sys.stdin:
                bucle.call_soon_threadsafe(lineas.put_nowait, linea)
            bucle.call_soon_threadsafe(lineas.put_nowait, None)

        threading.Thread(target=leer_entrada, daemon=True).start()
        while True:
            linea = await lineas.get()
            if linea is None:
                return
            if not linea.strip():
                continue
            nombre = None
            try:
                o = json.loads(linea)
                nombre = o.get("orden")
                await servidor.orden(o)
                if nombre != "cuenta":
                    emitir({"evento": "hecho", "orden": nombre})
            except SystemExit:
                return
            except Exception as e:  # reported to the test, never fatal
                emitir({"evento": "fallo", "orden": nombre, "mensaje": str(e)})


if __name__ == "__main__":
    p = argparse.ArgumentParser(description="Scripted signalling server for tests")
    p.add_argument("--carpeta", required=True)
    p.add_argument("--tls", choices=["valido", "autofirmado", "otro-nombre", "ninguno"], default="valido")
    p.add_argument("--registrar-como", default=None)
    p.add_argument("--puerto", type=int, default=0)
    try:
        asyncio.run(principal(p.parse_args()))
    except KeyboardInterrupt:
        pass
