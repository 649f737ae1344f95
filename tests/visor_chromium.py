#!/usr/bin/python3
"""A viewer for Tolmira's agent that is headless Chromium (run it with /usr/bin/python3).

For the consent-to-first-picture benchmark: Chromium decodes in its own native code, so the
time to the first picture is the agent's and the link's, not a Python decoder's. It speaks
tests/visor.py's JSON lines on stdin/stdout, for what a session's opening needs, as
`visor.py --tubo --ofrecer-a-pedido` does (those options, and --carpeta, are taken and
ignored: this viewer always works that way):

  {"t":"estado"}          -> {"t":"estado","cuadros":n,"claves":k,"ancho":w,"alto":h,"conexion":..,
                               "datos":..,"rtp":n,...}  (from getStats: frames decoded so far);
                             no command is taken before the page is up (it has started
                             WebRTC once, with a peer connection that offers and goes) and
                             Chromium has settled after its start (which keeps a core or two
                             busy for a second or more after the page loads), so the first
                             answer says the viewer is ready and idle
  {"t":"ofrecer"}         -> {"t":"oferta","sdp":..}, then {"t":"candidato","candidato":{..}} for
                             each local candidate (an H.264 video line to receive, a "datos"
                             and a "control" channel)
  {"t":"respuesta","sdp":..}, {"t":"candidato","candidato":{..}}   the agent's side
  {"t":"cerrar"}          closes the peer connection and leaves
Reports: {"t":"conexion","estado":..,"reloj":..}, {"t":"ice","estado":..,"reloj":..},
{"t":"canal","etiqueta":..}, {"t":"primer-cuadro","ms":..,"ancho":w,"alto":h,"reloj":..,
"reloj_entero":..} once, {"t":"error","motivo":..}, and {"t":"fin"} at the end.

"reloj" is the system's monotonic clock in seconds (time.monotonic(), a C++ steady_clock):
the page's times are epoch milliseconds (performance.timeOrigin + a page time), less the
offset between time.time() and time.monotonic() read when the report comes.
In "primer-cuadro" it is when the first decoded picture went to the compositor: the
presentationTime of HTMLVideoElement.requestVideoFrameCallback, which comes a few ms after
the frame's receiveTime plus its processingDuration, the decode's end. "reloj_entero" is
that receiveTime (the frame's last packet came), "decodificar_ms" the processingDuration,
"ms" the time from the offer's command to the picture. A page cannot tell when the first
packet came: there is no "reloj_paquete". getStats' framesDecoded would not do for the
first picture: its figures lag, often still 0 when the picture is on screen.

The script serves the page (tests/visor_chromium.html) and its WebSocket on 127.0.0.1 at a
free port, and starts Chromium ($TOLMIRA_CHROMIUM, else `chromium`) with a fresh profile in a
temporary folder; Chromium's own output goes to a log there, shown on stderr if it fails.
It leaves, closing Chromium and removing the folder, on {"t":"cerrar"}, at the end of its
input, or on SIGINT or SIGTERM.

By hand (the JSON lines are typed; Chromium must be installed: scripts/instalar.sh banco):
    /usr/bin/python3 tests/visor_chromium.py
    {"t":"estado"}
    {"t":"ofrecer"}
"""

import argparse
import asyncio
import ctypes
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from http import HTTPStatus
from urllib.parse import parse_qs, urlsplit

import websockets
from websockets.datastructures import Headers

# The aiortc viewer's report writer and command reader: both viewers speak the same lines.
from visor import decir, lineas_de_stdin

PAGINA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "visor_chromium.html")
ESPERA_PAGINA = 30.0  # seconds for Chromium to start and the page to connect
CALMA_CPU = 0.1       # Chromium has settled below this share of a core, over 300 ms...
CALMA_PLAZO = 10.0    # ... or after this many seconds at most
TICKS = os.sysconf("SC_CLK_TCK")
RELOJES = ("reloj", "reloj_entero")


def desfase():
    """time.time() - time.monotonic(), from the closest of a few readings."""
    mejor = None
    for _ in range(5):
        a = time.monotonic()
        w = time.time()
        b = time.monotonic()
        if mejor is None or b - a < mejor[0]:
            mejor = (b - a, w - (a + b) / 2)
    return mejor[1]


def a_monotonico(ms_epoca):
    """A page time (epoch milliseconds) on the monotonic clock, in seconds."""
    return ms_epoca / 1000.0 - desfase()


def morir_con_el_padre():
    # In Chromium's child, before exec: if this script dies without cleaning up (SIGKILL),
    # the browser gets SIGKILL too.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Chromium:
    def __init__(self, url):
        self.perfil = tempfile.mkdtemp(prefix="visor-chromium-")
        self.ruta_registro = os.path.join(self.perfil, "chromium.log")
        exe = os.environ.get("TOLMIRA_CHROMIUM") or shutil.which("chromium") or "chromium"
        banderas = [
            "--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + os.path.join(self.perfil, "datos"),
            "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
            "--autoplay-policy=no-user-gesture-required",
            # A page that is on screen all the time: nothing throttles its timers or frames.
            "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
            "--disable-backgrounding-occluded-windows",
            "--no-default-browser-check", "--mute-audio", "--window-size=640,400",
        ]
        if os.geteuid() == 0:
            banderas.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        # Its home and its temporary folder in the folder too: nothing of it (crash reports,
        # caches, the profile's lock socket) is left elsewhere.
        entorno = dict(os.environ, HOME=self.perfil, TMPDIR=self.perfil,
                       XDG_CONFIG_HOME=os.path.join(self.perfil, "config"),
                       XDG_CACHE_HOME=os.path.join(self.perfil, "cache"))
        with open(self.ruta_registro, "wb") as registro:
            # Its own session (so that all its processes go together) and none of this
            # script's standard streams: the reader of our stdout sees its end when we leave.
            self.proc = subprocess.Popen([exe] + banderas + [url], stdin=subprocess.DEVNULL, stdout=registro,
                                         stderr=registro, env=entorno, start_new_session=True,
                                         preexec_fn=morir_con_el_padre)

    def vivo(self):
        return self.proc.poll() is None

    def registro(self, lineas=30):
        try:
            with open(self.ruta_registro, errors="replace") as f:
                return "".join(f.readlines()[-lineas:])
        except OSError:
            return ""

    def procesos(self):
        """(CPU seconds, state) of each process of Chromium's group."""
        r = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    campos = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if int(campos[2]) == self.proc.pid:
                r.append(((int(campos[11]) + int(campos[12])) / TICKS, campos[0]))
        return r

    def grupo_vivo(self):
        """Whether a process of Chromium's group still runs (zombies left to init do not count)."""
        self.proc.poll()
        return any(estado != "Z" for _, estado in self.procesos())

    def cpu(self):
        """CPU seconds the processes of Chromium's group have used so far."""
        return sum(c[0] for c in self.procesos())

    async def en_calma(self, plazo=CALMA_PLAZO):
        """Waits until Chromium has settled after its start (it keeps a core or two busy for a
        second or so after the page is up, which would slow the agent on the same cores);
        false if it is still busy after `plazo` seconds."""
        hasta = time.monotonic() + plazo
        muestras = []
        antes, t_antes = self.cpu(), time.monotonic()
        while time.monotonic() < hasta:
            await asyncio.sleep(0.1)
            ahora, t_ahora = self.cpu(), time.monotonic()
            muestras = (muestras + [(ahora - antes, t_ahora - t_antes)])[-3:]
            antes, t_antes = ahora, t_ahora
            if len(muestras) == 3 and sum(c for c, _ in muestras) < CALMA_CPU * sum(t for _, t in muestras):
                return True
        return False

    def cerrar(self):
        # The whole process group: the browser, its zygote, renderer and utility processes.
        for senal, espera in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 2.0)):
            try:
                os.killpg(self.proc.pid, senal)
            except ProcessLookupError:
                break
            hasta = time.monotonic() + espera
            while self.grupo_vivo() and time.monotonic() < hasta:
                time.sleep(0.02)
            if not self.grupo_vivo():
                break
        self.proc.poll()
        shutil.rmtree(self.perfil, ignore_errors=True)


class Visor:
    def __init__(self):
        self.clave = secrets.token_urlsafe(16)
        self.pagina = None      # the page's WebSocket, once it connected
        self.pagina_lista = asyncio.Event()  # the page is up
        self.lista = asyncio.Event()         # ... and Chromium settled: commands go to it
        self.fin = asyncio.Event()
        self.cerrado = asyncio.Event()
        self.t0 = None          # the offer's command, on the monotonic clock
        self.primero = False

    def con_clave(self, ruta):
        return parse_qs(urlsplit(ruta).query).get("clave", [None])[0] == self.clave

    async def http(self, ruta, cabeceras):
        camino = urlsplit(ruta).path
        if camino == "/canal" and self.con_clave(ruta) and self.pagina is None:
            return None  # on to the WebSocket handshake
        if camino == "/" and self.con_clave(ruta):
            with open(PAGINA, "rb") as f:
                cuerpo = f.read()
            return HTTPStatus.OK, Headers([("Content-Type", "text/html; charset=utf-8"),
                                           ("Cache-Control", "no-store")]), cuerpo
        return HTTPStatus.NOT_FOUND, Headers(), b"no\n"

    async def atender(self, ws, *_):
        self.pagina = ws
        try:
            async for texto in ws:
                self.informe(json.loads(texto))
        except websockets.ConnectionClosed:
            pass
        finally:
            if not self.fin.is_set():
                decir(t="error", motivo="la pagina se desconecto")
            self.fin.set()

    def informe(self, m):
        t = m.get("t")
        for k in RELOJES:
            if isinstance(m.get(k), (int, float)):
                m[k] = a_monotonico(m[k])
        if t == "listo":
            # The page's clock, turned into ours, cannot be ahead of it: a check of the conversion.
            adelanto = m["reloj"] - time.monotonic()
            if adelanto > 0.005:
                sys.stderr.write("visor_chromium: the page's clock is %.1f ms ahead of time.monotonic()\n"
                                 % (adelanto * 1000))
            if not any("42e01f" in f and "packetization-mode=1" in f for f in m.get("h264", [])):
                decir(t="error", motivo="este Chromium no decodifica H.264 constrained baseline 42e01f "
                                        "packetization-mode=1", h264=m.get("h264"))
            self.pagina_lista.set()
            return
        if t == "cerrado":
            self.cerrado.set()
            return
        if t == "primer-cuadro":
            if self.primero:
                return
            self.primero = True
            if self.t0 is not None:
                m["ms"] = round((m["reloj"] - self.t0) * 1000, 1)
        decir(**m)

    async def orden(self, o):
        await self.lista.wait()
        t = o.get("t")
        if t == "ofrecer" and self.t0 is None:
            self.t0 = time.monotonic()
        await self.pagina.send(json.dumps(o))
        if t == "cerrar":
            try:
                await asyncio.wait_for(self.cerrado.wait(), 2.0)
            except asyncio.TimeoutError:
                pass
            self.fin.set()


async def ordenes(visor):
    async for o in lineas_de_stdin():
        try:
            await visor.orden(o)
        except Exception as e:  # a bad command must not end the viewer
            decir(t="error", motivo=repr(e))
        if visor.fin.is_set():
            return


async def principal():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    # What the harness passes to tests/visor.py; this viewer always offers on command.
    p.add_argument("--tubo", action="store_true")
    p.add_argument("--ofrecer-a-pedido", action="store_true")
    p.add_argument("--carpeta")
    p.parse_known_args()

    visor = Visor()
    bucle = asyncio.get_running_loop()
    for s in (signal.SIGINT, signal.SIGTERM):
        bucle.add_signal_handler(s, visor.fin.set)
    chromium = None
    try:
        async with websockets.serve(visor.atender, "127.0.0.1", 0, process_request=visor.http,
                                    max_size=1 << 24) as srv:
            puerto = srv.sockets[0].getsockname()[1]
            chromium = Chromium("http://127.0.0.1:%d/?clave=%s" % (puerto, visor.clave))

            async def vigilar():
                while chromium.vivo():
                    await asyncio.sleep(0.1)
                decir(t="error", motivo="Chromium termino (codigo %s)" % chromium.proc.returncode)
                sys.stderr.write("visor_chromium: Chromium's log:\n" + chromium.registro())
                visor.fin.set()

            vigia = asyncio.ensure_future(vigilar())
            listo = asyncio.ensure_future(visor.pagina_lista.wait())
            fin = asyncio.ensure_future(visor.fin.wait())
            # Commands are read from the start (the end of the input ends it all), and wait
            # for the page and for Chromium to settle.
            lector = asyncio.ensure_future(ordenes(visor))
            await asyncio.wait([listo, fin, lector], timeout=ESPERA_PAGINA, return_when=asyncio.FIRST_COMPLETED)
            if visor.pagina_lista.is_set() and not visor.fin.is_set() and not lector.done():
                calma = asyncio.ensure_future(chromium.en_calma())
                await asyncio.wait([calma, fin, lector], return_when=asyncio.FIRST_COMPLETED)
                if calma.done():
                    if not calma.result():
                        sys.stderr.write("visor_chromium: Chromium still busy %.0f s after its start\n" % CALMA_PLAZO)
                    visor.lista.set()
                    await asyncio.wait([lector, fin], return_when=asyncio.FIRST_COMPLETED)
                calma.cancel()
            elif not visor.fin.is_set() and not lector.done():
                decir(t="error", motivo="la pagina no se conecto en %.0f s" % ESPERA_PAGINA)
                sys.stderr.write("visor_chromium: Chromium's log:\n" + chromium.registro())
            for tarea in (lector, vigia, listo, fin):
                tarea.cancel()
    finally:
        if chromium:
            chromium.cerrar()
        decir(t="fin")


if __name__ == "__main__":
    asyncio.run(principal())
