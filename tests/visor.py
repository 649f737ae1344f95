#!/usr/bin/python3
"""An independent viewer for Tolmira's agent, on aiortc (run it with /usr/bin/python3).

It plays the helper's side of a direct session: it makes the offer (an H.264 video
line to receive, a "datos" channel for chat and files and a "control" channel for
input events), trickles its candidates, decodes the video and reports what it sees.

Two ways to reach the agent:
  --tubo            the signalling messages go as JSON lines on stdin/stdout
                    ({"t":"oferta","sdp":..} and {"t":"candidato","candidato":{..}} out;
                    {"t":"respuesta","sdp":..} and {"t":"candidato",..} in): a test
                    carries them between the agent's signalling server and the viewer;
  --servidor PORT   the viewer is the agent's signalling server too, on 127.0.0.1: it
                    answers "registrar", asks for a session, and offers once accepted;
                    after a session it answers the agent's new "registrar" and waits for
                    {"t":"pedir"}; it leaves at the end of its input or on SIGINT/SIGTERM.

For tests of a hostile or lossy path: --huella-falsa offers fingerprints that are not those
of the viewer's certificate; --huellas-de-mas offers beside each fingerprint one of an unknown
hash function and one naming another certificate; --perdida PCT drops that share of the RTP datagrams that arrive;
--tope KBITS makes the path into the viewer a link of that rate with a 400 ms queue (a datagram
that would wait longer is dropped) and --retardo MS delays every datagram by that much more; --renack asks again for packets still
missing and for a key frame when the picture stalls, as a browser's receiver does.

Commands, one JSON object per line on stdin (in both modes); reports, one JSON object
per line on stdout:
  {"t":"estado"}                                -> {"t":"estado","cuadros":n,"claves":k,"ancho":w,"alto":h,
                                                    "conexion":"connected","rtp":n,"perdidos":n,...}
                                                    (rtp, perdidos: RTP datagrams come and dropped, --perdida)
                                                    "bytes_video":n,"bytes_reenvio":n,"tirados_tope":n,
                                                    "huecos":[[reloj,ms],..]
                                                    (RTP bytes the agent sent on the video's ssrc and on its
                                                    retransmissions' ssrc, datagrams the --tope queue dropped,
                                                    and the last gaps of over HUECO s between two decoded
                                                    pictures: when the gap ended, and how long it was)
  {"t":"muestra","x":0.5,"y":0.5}               -> {"t":"muestra","rgb":[r,g,b]} (pixel of the newest picture)
  {"t":"pli"}                                   sends a picture loss indication
  {"t":"control","evento":{...},"binario":false} sends one input event on the control channel
                                                  ("veces":n sends it n times at once, then reports
                                                  {"t":"control","enviados":n} once the agent's
                                                  side has acknowledged them all)
                                                  (this and the three below first wait, up to
                                                  ABRIR_CANAL seconds, for their channel to open:
                                                  the first picture may come before it does)
  {"t":"chat","texto":".."}                     sends a chat line; received ones arrive as {"t":"chat",..}
  {"t":"texto","texto":".."}                    sends the text as it is, one message on "datos"
  {"t":"archivo","ruta":"..","id":".."}         offers a file; sent once the agent accepts
                                                  -> {"t":"archivo-enviado","id":..,"bytes":n}
  {"t":"rafaga","bytes":n}                      n raw bytes in 16 KiB binary messages -> {"t":"rafaga","s":..}
  {"t":"crudos"}                                -> {"t":"crudos","bytes":n}: binary bytes received outside a file
  {"t":"crudos","hasta":n}                      the same report, once n such bytes have come
  {"t":"cerrar"}                                closes the peer connection and leaves
  {"t":"pedir"}                                 with --servidor: asks the agent for another session
  {"t":"ofrecer"}                               with --tubo --ofrecer-a-pedido: makes the offer now
Files the agent offers are accepted and stored in --carpeta (default: a temporary
folder) -> {"t":"archivo-recibido","id":..,"nombre":..,"bytes":n,"sha256":..}.
Other reports: {"t":"conexion","estado":..}, {"t":"ice","estado":..},
{"t":"primer-cuadro","ms":..,"reloj_paquete":..,"reloj_entero":..} (also when the first video
packet came and when the first frame was whole),
{"t":"canal","etiqueta":..}, {"t":"archivo-oferta",..}, {"t":"archivo-rechaza",..}, {"t":"fin"}.
"conexion", "ice" and "primer-cuadro" carry "reloj": the system's monotonic clock in seconds
when it happened (the same clock as a C++ steady_clock on Linux).

By hand, for a demo (in one terminal the viewer, where its commands are typed; in another
the agent; accept the request in the agent's window; type {"t":"estado"} to see the frames
counted):
    /usr/bin/python3 tests/visor.py --servidor 8765
    TOLMIRA_SERVIDOR=ws://127.0.0.1:8765/senal bash scripts/ejecutar.sh
"""

import argparse
import asyncio
import hashlib
import json
import os
import re
import sys
import tempfile
import time

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription, RTCConfiguration, RTCIceServer
from aiortc.sdp import candidate_from_sdp, candidate_to_sdp
from aiortc.utils import uint16_add

TROZO = 16384
ABRIR_CANAL = 10.0  # seconds a command waits for its channel to open
HUECO = 1.0  # seconds between two decoded pictures that count as a freeze
RENACK, RENACK_VECES = 0.1, 10  # --renack: a missing packet asked for again every 0.1 s, 10 times at most
ATASCO = 1.0  # --renack: seconds without a decoded picture while video comes before a key frame is asked for


def decir(**campos):
    sys.stdout.write(json.dumps(campos) + "\n")
    sys.stdout.flush()


def permitir_bucle():
    # aioice leaves 127.0.0.1 out of its host candidates; a loopback-only test needs it.
    original = aioice.ice.get_host_addresses

    def con_bucle(use_ipv4, use_ipv6):
        dirs = original(use_ipv4, use_ipv6)
        if use_ipv4 and "127.0.0.1" not in dirs:
            dirs.insert(0, "127.0.0.1")
        return dirs

    aioice.ice.get_host_addresses = con_bucle


def es_clave_h264(carga):
    """Whether an H.264 RTP payload carries (part of) an IDR picture or a sequence parameter set:
    a single NAL unit, a STAP-A aggregate or an FU-A fragment of one."""
    if not carga:
        return False
    tipo = carga[0] & 0x1F
    if tipo == 24:  # STAP-A: 2-byte sizes, each before a NAL unit
        i = 1
        while i + 2 < len(carga):
            if carga[i + 2] & 0x1F in (5, 7):
                return True
            i += 2 + int.from_bytes(carga[i:i + 2], "big")
        return False
    if tipo == 28:  # FU-A
        return len(carga) > 1 and carga[1] & 0x1F in (5, 7)
    return tipo in (5, 7)


# When the first video packet came and the first frame was whole, for the first picture's report.
PRIMEROS = {"paquete": None, "entero": None}


def jitter_como_navegador():
    # aiortc 1.4 puts a video frame together in a buffer of 128 packets (about 150 KB): a key
    # frame of a busy 1080p screen (some 500 packets) could never be put together, and each
    # one would only make it ask for another. A browser has no such limit; give it 2048.
    # aiortc also takes a frame as whole only once the next frame's first packet arrives, so
    # every picture waits for the next one; a browser takes it at its last packet, the one
    # with the RTP marker bit. Do the same: a still screen's picture is shown when it comes.
    # And aiortc's JitterBuffer._remove_frame stops at the first packet still missing, so a
    # packet lost for good (its repair refused or lost too) holds back every later frame until
    # the buffer is full and add() throws the oldest out: with 2048 packets, some 17 s of key
    # frames of a stalled 1080p picture. A browser decodes the next whole key frame and drops
    # what came before it; do the same. Last, JitterBuffer.add takes a packet that comes over
    # 100 (MAX_MISORDER) behind the oldest one kept for a stream that started again: it
    # empties the buffer and asks for a key frame. On a narrow path that is every late repair
    # of a picture already skipped, and each one throws away the key frame being put together;
    # a browser drops such a packet, and so does this. And when a packet comes 2048 or more
    # ahead of the oldest one kept, add() removes just enough old packets for it and asks for
    # a key frame, so while no frame can be taken every new packet asks again: up to one key
    # frame each 300 ms that a narrow path cannot carry. A browser then empties its buffer
    # and asks once; so does this.
    import aiortc.rtcrtpreceiver as receptor
    from aiortc.jitterbuffer import JitterBuffer, JitterFrame

    class ComoNavegador(JitterBuffer):
        marca = False  # a frame's last packet came and the frame is not whole yet

        def add(self, packet):
            if self._origin is not None and uint16_add(self._origin, -packet.sequence_number) < uint16_add(
                    packet.sequence_number, -self._origin):
                return False, None  # older than the oldest packet kept: its picture is gone
            if self._origin is not None and uint16_add(packet.sequence_number, -self._origin) >= self.capacity:
                self.remove(self.capacity)
                self._origin = packet.sequence_number
                self.marca = False
                return True, super().add(packet)[1]
            return super().add(packet)

        def _remove_frame(self, sequence_number):
            if PRIMEROS["paquete"] is None:
                PRIMEROS["paquete"] = time.monotonic()
            cuadro = None
            self.marca = self.marca or self._packets[sequence_number % self.capacity].marker
            if self.marca:
                cuadro = self._por_la_marca()
                if cuadro is not None:
                    self.marca = False
            if cuadro is None:
                cuadro = super()._remove_frame(sequence_number)
            if cuadro is None:
                cuadro = self._clave_tras_hueco(sequence_number)
            if cuadro is not None and PRIMEROS["entero"] is None:
                PRIMEROS["entero"] = time.monotonic()
            return cuadro

        def _clave_tras_hueco(self, sequence_number):
            """The key frame `sequence_number` belongs to, if it is whole (its first packet
            follows one of another frame, its last has the marker) while an older packet is
            still missing: what came before it is dropped and it is the frame."""
            fin = sequence_number
            ultimo = self._packets[fin % self.capacity]
            while not ultimo.marker:
                fin = uint16_add(fin, 1)
                p = self._packets[fin % self.capacity]
                if p is None or p.timestamp != ultimo.timestamp or uint16_add(fin, -self._origin) >= self.capacity:
                    return None
                ultimo = p
            clave = False
            for atras in range(uint16_add(fin, -self._origin)):
                p = self._packets[uint16_add(fin, -atras) % self.capacity]
                if p is None:
                    return None
                if p.timestamp != ultimo.timestamp:
                    if not clave:
                        return None
                    self.remove(uint16_add(fin, -atras + 1 - self._origin))
                    self.marca = False
                    return self._por_la_marca()
                clave = clave or es_clave_h264(p.payload)
            return None

        def _por_la_marca(self):
            paquetes = []
            for cuenta in range(self.capacity):
                p = self._packets[(self._origin + cuenta) % self.capacity]
                if p is None or (paquetes and p.timestamp != paquetes[0].timestamp):
                    break
                paquetes.append(p)
                if p.marker:
                    self.remove(cuenta + 1)
                    return JitterFrame(data=b"".join(x._data for x in paquetes), timestamp=p.timestamp)
            return None

    def amplio(capacity, prefetch=0, is_video=False):
        if is_video:
            return ComoNavegador(capacity=2048, prefetch=prefetch, is_video=True)
        return JitterBuffer(capacity=capacity, prefetch=prefetch, is_video=False)

    receptor.JitterBuffer = amplio


# RTP datagrams come and dropped by --perdida, over the process's life.
PERDIDA = {"rtp": 0, "perdidos": 0}


def perder_rtp(porcentaje, cuenta):
    """Drops `porcentaje` % of the RTP datagrams that arrive (never RTCP, STUN or DTLS),
    spread out evenly from a random start: a lossy path into the viewer that loses its share
    even in a short run. `cuenta` (a dict) counts what came and what was dropped."""
    import random
    original = aioice.ice.StunProtocol.datagram_received
    debe = [random.random() * 100]

    def con_perdida(self, data, addr):
        if (len(data) >= 2 and 128 <= data[0] <= 191 and not 192 <= data[1] <= 223):
            cuenta["rtp"] += 1
            debe[0] += porcentaje
            if debe[0] >= 100:
                debe[0] -= 100
                cuenta["perdidos"] += 1
                return
        original(self, data, addr)

    aioice.ice.StunProtocol.datagram_received = con_perdida


# What came over the path into the viewer: RTP bytes by ssrc (as the agent sent them, before
# --tope and --perdida), and datagrams the --tope queue dropped.
CAMINO = {"por_ssrc": {}, "tirados_tope": 0, "ultimo_rtp": None}
COLA_TOPE = 0.4  # s: the longest a datagram waits in the --tope queue


def es_rtp(data):
    return len(data) >= 12 and 128 <= data[0] <= 191 and not 192 <= data[1] <= 223


def contar_rtp(cuenta):
    """Counts the RTP bytes that arrive, by ssrc (the header's ssrc is in the clear in SRTP)."""
    original = aioice.ice.StunProtocol.datagram_received

    def contado(self, data, addr):
        if es_rtp(data):
            ssrc = int.from_bytes(data[8:12], "big")
            cuenta["por_ssrc"][ssrc] = cuenta["por_ssrc"].get(ssrc, 0) + len(data)
            cuenta["ultimo_rtp"] = time.monotonic()
        original(self, data, addr)

    aioice.ice.StunProtocol.datagram_received = contado


def camino_limitado(tope_kbits, retardo_ms, cuenta):
    """The path into the viewer as a link of `tope_kbits` kbit/s (0: no limit) whose queue holds
    COLA_TOPE s (a datagram that would wait longer is dropped, as a router's full queue drops
    it), then `retardo_ms` ms of delay; every datagram (RTP, RTCP, STUN, DTLS) takes it."""
    original = aioice.ice.StunProtocol.datagram_received
    libre = [0.0]  # when the link has sent what it holds
    retardo = retardo_ms / 1000.0

    def por_el_camino(self, data, addr):
        bucle = asyncio.get_event_loop()
        ahora = bucle.time()
        sale = ahora
        if tope_kbits > 0:
            empieza = max(ahora, libre[0])
            if empieza - ahora > COLA_TOPE:
                cuenta["tirados_tope"] += 1
                return
            libre[0] = empieza + len(data) * 8 / (tope_kbits * 1000.0)
            sale = libre[0]
        sale += retardo
        if sale <= ahora:
            original(self, data, addr)
        else:
            bucle.call_at(sale, original, self, data, addr)

    aioice.ice.StunProtocol.datagram_received = por_el_camino


def falsear_huellas(sdp):
    """Every a=fingerprint value replaced by another well-formed one of the same algorithm:
    the certificate that answers DTLS is then not the one the offer names."""
    def otra(m):
        valor = "".join("%X" % (15 - int(c, 16)) if c in "0123456789abcdefABCDEF" else c for c in m.group(2))
        return m.group(1) + valor

    return re.sub(r"(?m)^(a=fingerprint:\S+ )(\S+)", otra, sdp)


def huellas_de_mas(sdp):
    """Beside each a=fingerprint, one of a hash function no agent knows and one more of the same
    function naming another certificate (as an offer that lists two certificates does)."""
    def mas(m):
        otra = "".join("%X" % (15 - int(c, 16)) if c in "0123456789abcdefABCDEF" else c for c in m.group(2))
        desconocida = ":".join(["5A"] * 32)
        return "a=fingerprint:sha-3-256 %s\na=fingerprint:%s %s\n%s" % (desconocida, m.group(1), otra, m.group(0))

    return re.sub(r"(?m)^a=fingerprint:(\S+) (\S+)\r?\n", mas, sdp.replace("\r\n", "\n")).replace("\n", "\r\n")


def solo_un_codec(sdp, cual):
    """The offer's video line with one codec left: "VP8", or "H264-alto" (one H.264 entry, made
    High profile, profile-level-id 640c1f); the retransmission entries of what is left stay."""
    partes = re.split(r"(?m)^(?=m=)", sdp.replace("\r\n", "\n"))
    salida = [partes[0]]
    for m in partes[1:]:
        if not m.startswith("m=video"):
            salida.append(m)
            continue
        lineas = m.split("\n")
        mapa = dict(re.findall(r"(?m)^a=rtpmap:(\d+) ([^/\s]+)", m))
        apt = dict(re.findall(r"(?m)^a=fmtp:(\d+) apt=(\d+)", m))
        nombre = "VP8" if cual == "VP8" else "H264"
        quedan = [pt for pt, n in mapa.items() if n.upper() == nombre][:1 if cual == "H264-alto" else None]
        quedan += [pt for pt, a in apt.items() if a in quedan]
        cabeza = lineas[0].split(" ")
        lineas[0] = " ".join(cabeza[:3] + [pt for pt in cabeza[3:] if pt in quedan])
        nuevas = []
        for l in lineas:
            c = re.match(r"a=(rtpmap|fmtp|rtcp-fb):(\d+)", l)
            if c and c.group(2) not in quedan:
                continue
            if cual == "H264-alto" and c and c.group(1) == "fmtp":
                l = re.sub(r"profile-level-id=[0-9a-fA-F]+", "profile-level-id=640c1f", l)
            nuevas.append(l)
        salida.append("\n".join(nuevas))
    return "".join(salida).replace("\n", "\r\n")


def arreglar_oferta(sdp):
    """Bundle fixes webrtcbin needs: one set of ICE credentials (m-line 0's) on every line,
    and candidates taken out (they are trickled). Returns (sdp, candidates of m-line 0)."""
    partes = re.split(r"(?m)^(?=m=)", sdp.replace("\r\n", "\n"))
    cabeza, medios = partes[0], partes[1:]
    ufrag = re.search(r"(?m)^a=ice-ufrag:(.*)$", medios[0]).group(1)
    pwd = re.search(r"(?m)^a=ice-pwd:(.*)$", medios[0]).group(1)
    candidatos = re.findall(r"(?m)^a=(candidate:.*)$", medios[0])
    nuevos = []
    for m in medios:
        m = re.sub(r"(?m)^a=ice-ufrag:.*$", "a=ice-ufrag:" + ufrag, m)
        m = re.sub(r"(?m)^a=ice-pwd:.*$", "a=ice-pwd:" + pwd, m)
        m = re.sub(r"(?m)^a=(candidate:.*|end-of-candidates)\n", "", m)
        nuevos.append(m)
    return (cabeza + "".join(nuevos)).replace("\n", "\r\n"), candidatos


class Visor:
    def __init__(self, args):
        self.args = args
        self.pc = None
        self.cuadros = 0
        self.claves = 0
        self.ultimo = None
        self.ancho = 0
        self.alto = 0
        self.t0 = time.monotonic()
        self.t_primero = None
        PRIMEROS.update(paquete=None, entero=None)
        self.conexion = "new"
        self.datos = None
        self.control = None
        self.salidos = {}
        self.receptor = None
        self.ssrc_remoto = None
        self.mid0 = None
        self.envios = {}   # id -> path, waiting for the agent's answer
        self.recepcion = None
        self.crudos = 0
        self.crudos_hasta = None
        self.carpeta = args.carpeta or tempfile.mkdtemp(prefix="visor-")
        self.salida = None  # coroutine that sends one signalling message
        self.fin = asyncio.Event()
        self.perdida = PERDIDA
        self.ssrc_reenvio = None
        self.t_ultimo = None
        self.huecos = []  # (when it ended, ms) of the last gaps of over HUECO s between pictures

    # ---- peer connection ----
    async def ofrecer(self, ice):
        servidores = [RTCIceServer(urls=s["urls"], username=s.get("username"), credential=s.get("credential"))
                      for s in ice]
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=servidores or None))
        pc = self.pc

        @pc.on("connectionstatechange")
        async def _():
            self.conexion = pc.connectionState
            decir(t="conexion", estado=pc.connectionState, reloj=time.monotonic())

        @pc.on("iceconnectionstatechange")
        async def _():
            decir(t="ice", estado=pc.iceConnectionState, reloj=time.monotonic())
            if pc.connectionState in ("failed", "closed"):
                self.fin.set()

        @pc.on("track")
        def _(pista):
            if pista.kind == "video":
                asyncio.ensure_future(self.ver(pista))

        self.receptor = pc.addTransceiver("video", direction="recvonly").receiver
        self.datos = pc.createDataChannel("datos")
        self.control = pc.createDataChannel(self.args.etiqueta_control)
        for canal in (self.datos, self.control):
            self.atender_canal(canal)
        await pc.setLocalDescription(await pc.createOffer())
        sdp, candidatos = arreglar_oferta(pc.localDescription.sdp)
        if self.args.solo:
            sdp = solo_un_codec(sdp, self.args.solo)
        if self.args.huella_falsa:
            sdp = falsear_huellas(sdp)
        if self.args.huellas_de_mas:
            sdp = huellas_de_mas(sdp)
        self.mid0 = re.search(r"(?m)^a=mid:(\S+)", sdp).group(1)
        await self.salida({"t": "oferta", "sdp": sdp})
        for c in candidatos:
            await self.salida({"t": "candidato", "candidato": {
                "candidate": c, "sdpMLineIndex": 0, "sdpMid": self.mid0, "usernameFragment": None}})

    async def respuesta(self, sdp):
        m = re.search(r"(?m)^a=ssrc:(\d+) ", sdp)
        if m:
            self.ssrc_remoto = int(m.group(1))
        g = re.search(r"(?m)^a=ssrc-group:FID (\d+) (\d+)", sdp)
        if g:
            self.ssrc_remoto, self.ssrc_reenvio = int(g.group(1)), int(g.group(2))
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))

    async def candidato(self, c):
        if not c or not c.get("candidate"):
            return
        linea = c["candidate"]
        if linea.startswith("candidate:"):
            linea = linea[len("candidate:"):]
        cand = candidate_from_sdp(linea)
        mid = c.get("sdpMid") or self.mid0
        cand.sdpMid = mid
        cand.sdpMLineIndex = c.get("sdpMLineIndex")
        await self.pc.addIceCandidate(cand)

    async def pedir_de_nuevo(self):
        """--renack: asks again, as a browser does, for every packet still missing: each one
        every RENACK s, at most RENACK_VECES times (aiortc alone asks only when a new gap
        appears, so a lost retransmission leaves a hole for good); and for a key frame when
        video keeps coming but no picture was decoded for ATASCO s, before the first one too
        (aiortc alone never does, so one picture lost for good freezes it for good)."""
        veces = {}  # seq -> (last time asked, times)
        pli = 0.0
        while self.pc and self.pc.connectionState not in ("closed", "failed"):
            await asyncio.sleep(0.02)
            generador = getattr(self.receptor, "_RTCRtpReceiver__nack_generator", None)
            if generador is None or self.ssrc_remoto is None:
                continue
            ahora = time.monotonic()
            llega = CAMINO["ultimo_rtp"] is not None and ahora - CAMINO["ultimo_rtp"] < ATASCO
            # Before the first picture, from the first video packet on: a browser asks for a
            # key frame when it has nothing to decode, first picture or not.
            visto = self.t_ultimo if self.t_ultimo is not None else PRIMEROS["paquete"]
            if llega and visto is not None and ahora - max(visto, pli) > ATASCO:
                pli = ahora
                await self.receptor._send_rtcp_pli(self.ssrc_remoto)
            faltan = set(generador.missing)
            for seq in list(veces):
                if seq not in faltan:
                    del veces[seq]
            pedir = []
            for seq in faltan:
                antes, n = veces.get(seq, (ahora, 0))
                if n < RENACK_VECES and ahora - antes >= RENACK:
                    veces[seq] = (ahora, n + 1)
                    pedir.append(seq)
                elif seq not in veces:
                    veces[seq] = (ahora, 0)  # just asked by aiortc itself
            if pedir:
                await self.receptor._send_rtcp_nack(self.ssrc_remoto, sorted(pedir))

    async def ver(self, pista):
        if self.args.renack:
            asyncio.ensure_future(self.pedir_de_nuevo())
        while True:
            try:
                cuadro = await pista.recv()
            except Exception:
                return
            self.cuadros += 1
            ahora = time.monotonic()
            if self.t_ultimo is not None and ahora - self.t_ultimo > HUECO:
                self.huecos = (self.huecos + [[ahora, round((ahora - self.t_ultimo) * 1000)]])[-100:]
            self.t_ultimo = ahora
            if cuadro.key_frame:
                self.claves += 1
            self.ultimo = cuadro
            self.ancho, self.alto = cuadro.width, cuadro.height
            if self.t_primero is None:
                self.t_primero = time.monotonic()
                decir(t="primer-cuadro", ms=round((self.t_primero - self.t0) * 1000, 1),
                      ancho=cuadro.width, alto=cuadro.height, reloj=self.t_primero,
                      reloj_paquete=PRIMEROS["paquete"], reloj_entero=PRIMEROS["entero"])

    # ---- data channels ----
    def atender_canal(self, canal):
        salido = self.salidos[id(canal)] = asyncio.Event()  # open, or closed before it did

        @canal.on("open")
        def _():
            salido.set()
            decir(t="canal", etiqueta=canal.label)

        @canal.on("close")
        def _():
            salido.set()

        if canal is not self.datos:
            return

        @canal.on("message")
        def _(m):
            if isinstance(m, bytes):
                if not self.recepcion:
                    self.crudos += len(m)  # no file in transit: a raw measurement
                    if self.crudos_hasta and self.crudos >= self.crudos_hasta:
                        self.crudos_hasta = None
                        decir(t="crudos", bytes=self.crudos)
                    return
                if self.recepcion:
                    self.recepcion["archivo"].write(m)
                    self.recepcion["sha"].update(m)
                    self.recepcion["bytes"] += len(m)
                return
            try:
                d = json.loads(m)
            except ValueError:
                return
            t = d.get("t")
            if t == "chat":
                decir(t="chat", texto=d.get("texto"))
            elif t == "archivo-oferta":
                decir(t="archivo-oferta", id=d["id"], nombre=d["nombre"], tamano=d["tamano"])
                ruta = os.path.join(self.carpeta, os.path.basename(d["nombre"]) or "archivo")
                self.recepcion = {"id": d["id"], "nombre": d["nombre"], "ruta": ruta, "archivo": open(ruta, "wb"),
                                  "sha": hashlib.sha256(), "bytes": 0}
                canal.send(json.dumps({"t": "archivo-acepta", "id": d["id"]}))
            elif t == "archivo-fin" and self.recepcion and self.recepcion["id"] == d.get("id"):
                r, self.recepcion = self.recepcion, None
                r["archivo"].close()
                decir(t="archivo-recibido", id=r["id"], nombre=r["nombre"], ruta=r["ruta"], bytes=r["bytes"],
                      sha256=r["sha"].hexdigest())
            elif t == "archivo-acepta" and d.get("id") in self.envios:
                asyncio.ensure_future(self.enviar_archivo(d["id"], self.envios.pop(d["id"])))
            elif t == "archivo-rechaza":
                self.envios.pop(d.get("id"), None)
                decir(t="archivo-rechaza", id=d.get("id"))
            elif t == "archivo-cancela":
                decir(t="archivo-cancela", id=d.get("id"))

    async def abierto(self, canal):
        """The channel, once it has opened (or closed, or ABRIR_CANAL seconds went by): the
        first picture may come before the channels open, and a command sent on one that is
        still connecting would be lost."""
        if canal.readyState == "connecting":
            try:
                await asyncio.wait_for(self.salidos[id(canal)].wait(), ABRIR_CANAL)
            except asyncio.TimeoutError:
                pass
        return canal

    async def enviar_archivo(self, id_, ruta):
        n = 0
        t0 = time.monotonic()
        with open(ruta, "rb") as f:
            while True:
                trozo = f.read(TROZO)
                if not trozo:
                    break
                while self.datos.bufferedAmount > 1 << 20:
                    await asyncio.sleep(0.002)
                self.datos.send(trozo)
                n += len(trozo)
        self.datos.send(json.dumps({"t": "archivo-fin", "id": id_}))
        while self.datos.bufferedAmount > 0:
            await asyncio.sleep(0.005)
        decir(t="archivo-enviado", id=id_, bytes=n, s=round(time.monotonic() - t0, 3))

    # ---- commands ----
    async def orden(self, o):
        t = o.get("t")
        if t == "estado":
            decir(t="estado", cuadros=self.cuadros, claves=self.claves, ancho=self.ancho, alto=self.alto,
                  conexion=self.conexion, datos=self.datos.readyState if self.datos else None,
                  rtp=self.perdida["rtp"], perdidos=self.perdida["perdidos"],
                  bytes_video=CAMINO["por_ssrc"].get(self.ssrc_remoto, 0),
                  bytes_reenvio=CAMINO["por_ssrc"].get(self.ssrc_reenvio, 0),
                  tirados_tope=CAMINO["tirados_tope"], huecos=self.huecos)
        elif t == "muestra":
            if self.ultimo is None:
                decir(t="muestra", rgb=None)
                return
            img = self.ultimo.to_ndarray(format="rgb24")
            x = min(int(o["x"] * img.shape[1]), img.shape[1] - 1)
            y = min(int(o["y"] * img.shape[0]), img.shape[0] - 1)
            decir(t="muestra", rgb=[int(v) for v in img[y, x]], ancho=img.shape[1], alto=img.shape[0])
        elif t == "pli":
            if self.ssrc_remoto is not None:
                await self.receptor._send_rtcp_pli(self.ssrc_remoto)
            decir(t="pli", claves=self.claves)
        elif t == "control":
            texto = json.dumps(o["evento"]) if not isinstance(o["evento"], str) else o["evento"]
            canal = await self.abierto(self.control)
            veces = int(o.get("veces", 1))
            for _ in range(veces):
                canal.send(texto.encode() if o.get("binario") else texto)
            if veces > 1:
                # A flood: reported once the agent's side has acknowledged every message.
                sctp = canal.transport
                while sctp._data_channel_queue or sctp._outbound_queue or sctp._sent_queue:
                    await asyncio.sleep(0.01)
                decir(t="control", enviados=veces)
        elif t == "chat":
            (await self.abierto(self.datos)).send(json.dumps({"t": "chat", "texto": o["texto"]}))
        elif t == "texto":
            (await self.abierto(self.datos)).send(o["texto"])
        elif t == "archivo":
            id_ = o.get("id") or "v%d" % (len(self.envios) + 1)
            self.envios[id_] = o["ruta"]
            (await self.abierto(self.datos)).send(json.dumps({"t": "archivo-oferta", "id": id_, "nombre": os.path.basename(o["ruta"]),
                                        "tamano": os.path.getsize(o["ruta"])}))
        elif t == "crudos":
            if o.get("hasta") and self.crudos < o["hasta"]:
                self.crudos_hasta = o["hasta"]  # reported once that many have come
            else:
                decir(t="crudos", bytes=self.crudos)
        elif t == "rafaga":
            # Raw binary messages with no protocol: the channel's own throughput.
            total, trozo, t0 = int(o["bytes"]), b"\0" * TROZO, time.monotonic()
            enviados = 0
            while enviados < total:
                while self.datos.bufferedAmount > 1 << 20:
                    await asyncio.sleep(0.001)
                self.datos.send(trozo)
                enviados += TROZO
            while self.datos.bufferedAmount > 0:
                await asyncio.sleep(0.001)
            decir(t="rafaga", bytes=enviados, s=round(time.monotonic() - t0, 3))
        elif t == "cerrar":
            await self.pc.close()
            self.fin.set()


async def lineas_de_stdin():
    lector = asyncio.StreamReader(limit=1 << 24)
    await asyncio.get_running_loop().connect_read_pipe(lambda: asyncio.StreamReaderProtocol(lector), sys.stdin)
    while True:
        linea = await lector.readline()
        if not linea:
            return
        linea = linea.strip()
        if linea:
            try:
                yield json.loads(linea)
            except ValueError:
                decir(t="error", motivo="linea ilegible")


async def por_tubo(visor):
    async def salida(m):
        decir(**m)

    visor.salida = salida
    if not visor.args.ofrecer_a_pedido:
        await visor.ofrecer([])
    async for o in lineas_de_stdin():
        try:
            if o.get("t") == "ofrecer":
                if visor.pc is None:
                    visor.t0 = time.monotonic()
                    await visor.ofrecer([])
            elif o.get("t") == "respuesta":
                await visor.respuesta(o["sdp"])
            elif o.get("t") == "candidato":
                await visor.candidato(o.get("candidato"))
            else:
                await visor.orden(o)
        except Exception as e:  # a bad command must not end the viewer
            decir(t="error", motivo=repr(e))
        if visor.fin.is_set():
            break


async def como_servidor(args):
    """The viewer plays the signalling server too, on loopback: the agent (started with
    TOLMIRA_SERVIDOR=ws://127.0.0.1:PORT/senal) registers, is asked for a session, and once
    its user accepts gets the offer. Enough for a demo with no server of one's own. It keeps
    serving when a session ends: the agent's new "registrar" is answered, and {"t":"pedir"}
    asks for another session. It leaves at the end of its input, or on SIGINT or SIGTERM."""
    import signal

    import websockets

    conexion = {"ws": None, "sesion": None, "pedidas": 0}
    visor = Visor(args)
    salir = asyncio.Event()
    bucle = asyncio.get_running_loop()
    for s in (signal.SIGINT, signal.SIGTERM):
        bucle.add_signal_handler(s, salir.set)

    async def pedir():
        ws = conexion["ws"]
        if ws is None:
            decir(t="error", motivo="el agente no esta conectado")
            return
        if conexion["sesion"] is not None:
            decir(t="error", motivo="ya hay una sesion: " + conexion["sesion"])
            return
        conexion["pedidas"] += 1
        conexion["sesion"] = "demo-%d-%d" % (int(time.time()), conexion["pedidas"])
        await ws.send(json.dumps({"tipo": "solicitud-sesion", "sesion": conexion["sesion"], "ice": []}))
        decir(t="pedida", sesion=conexion["sesion"])

    async def sesion_terminada():
        # The peer connection goes; a fresh viewer waits for the next session.
        nonlocal visor
        conexion["sesion"] = None
        anterior, visor = visor, Visor(args)
        if anterior.pc:
            await anterior.pc.close()

    async def salida(m):
        m = dict(m)
        m["tipo"] = m.pop("t")
        m["sesion"] = conexion["sesion"]
        await conexion["ws"].send(json.dumps(m))

    async def atender(ws, *_):
        conexion["ws"] = ws
        primera = True
        try:
            async for texto in ws:
                m = json.loads(texto)
                tipo = m.get("tipo")
                if tipo == "registrar":
                    await ws.send(json.dumps({"tipo": "registrado", "id": m.get("id") or "123456789", "ice": []}))
                    decir(t="registrado", id=m.get("id"))
                    if primera:
                        primera = False
                        await asyncio.sleep(args.espera)
                        await pedir()
                elif tipo == "respuesta-sesion":
                    decir(t="respuesta-sesion", acepta=m.get("acepta"))
                    if m.get("acepta"):
                        visor.salida = salida
                        visor.t0 = time.monotonic()
                        await visor.ofrecer([])
                    else:
                        conexion["sesion"] = None
                elif tipo == "respuesta":
                    await visor.respuesta(m["sdp"])
                elif tipo == "candidato":
                    await visor.candidato(m.get("candidato"))
                elif tipo == "cortar":
                    decir(t="cortar", por_quien=m.get("porQuien"))
                    await sesion_terminada()
        except websockets.ConnectionClosed:
            pass
        finally:
            if conexion["ws"] is ws:
                conexion["ws"] = None
                await sesion_terminada()
            decir(t="desconectado")

    async with websockets.serve(atender, "127.0.0.1", args.servidor, max_size=1 << 24) as srv:
        puerto = srv.sockets[0].getsockname()[1]
        decir(t="escuchando", url="ws://127.0.0.1:%d/senal" % puerto)

        async def ordenes():
            async for o in lineas_de_stdin():
                try:
                    if o.get("t") == "pedir":
                        await pedir()
                    elif o.get("t") == "cerrar":
                        break
                    else:
                        await visor.orden(o)
                except Exception as e:
                    decir(t="error", motivo=repr(e))
            salir.set()

        tarea = asyncio.ensure_future(ordenes())
        try:
            await salir.wait()
        finally:
            tarea.cancel()
            if visor.pc:
                await visor.pc.close()


async def principal():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--tubo", action="store_true")
    p.add_argument("--servidor", type=int, metavar="PUERTO", help="play the signalling server on this port (0: any)")
    p.add_argument("--espera", type=float, default=1.0, help="seconds between registration and the request")
    p.add_argument("--ofrecer-a-pedido", action="store_true",
                   help="with --tubo: make the offer at the command {\"t\":\"ofrecer\"}, not at start")
    p.add_argument("--carpeta")
    p.add_argument("--etiqueta-control", default="control", help="the control channel's label")
    p.add_argument("--solo", choices=["VP8", "H264-alto"], help="offer only this video codec")
    p.add_argument("--huella-falsa", action="store_true",
                   help="offer fingerprints that are not those of the viewer's certificate")
    p.add_argument("--huellas-de-mas", action="store_true",
                   help="offer, beside each fingerprint, one of an unknown hash and one of another certificate")
    p.add_argument("--perdida", type=float, default=0.0, metavar="PCT",
                   help="drop this share (in %%) of the RTP datagrams that arrive")
    p.add_argument("--renack", action="store_true",
                   help="ask again for packets still missing, every 100 ms, and for a key frame when the "
                        "picture stalls, as a browser does")
    p.add_argument("--tope", type=float, default=0.0, metavar="KBITS",
                   help="the path into the viewer carries this many kbit/s, with a 400 ms queue")
    p.add_argument("--retardo", type=float, default=0.0, metavar="MS",
                   help="the path into the viewer delays every datagram by this much")
    args = p.parse_args()
    permitir_bucle()
    jitter_como_navegador()
    if args.perdida > 0:
        perder_rtp(args.perdida, PERDIDA)
    if args.tope > 0 or args.retardo > 0:
        camino_limitado(args.tope, args.retardo, CAMINO)
    contar_rtp(CAMINO)
    try:
        if args.tubo:
            visor = Visor(args)
            try:
                await por_tubo(visor)
            finally:
                if visor.pc:
                    await visor.pc.close()
        elif args.servidor is not None:
            await como_servidor(args)
        else:
            p.error("--tubo or --servidor")
    finally:
        decir(t="fin")


if __name__ == "__main__":
    asyncio.run(principal())
