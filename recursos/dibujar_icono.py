#!/usr/bin/env python3
"""Draws the window icon, recursos/icono.png: 256 x 256 RGBA.

The same figure as the logo in the window's header, on its 32-unit grid: a green
rounded tile, a white monitor outline with a pointer arrow inside the screen and a
white bar below it. Edges are smoothed by 4 x 4 supersampling. Only the standard
library is used, so the icon can be redrawn anywhere:

    /usr/bin/python3 recursos/dibujar_icono.py recursos/icono.png
"""
import struct
import sys
import zlib

LADO = 256
UNIDAD = LADO / 32.0
MUESTRAS = 4
VERDE = (30, 154, 87)
BLANCO = (255, 255, 255)


def en_rect_redondeado(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def en_convexo(x, y, pts):
    signo = 0
    for i in range(len(pts)):
        ax, ay = pts[i]
        bx, by = pts[(i + 1) % len(pts)]
        c = (bx - ax) * (y - ay) - (by - ay) * (x - ax)
        if c != 0:
            s = 1 if c > 0 else -1
            if signo == 0:
                signo = s
            elif s != signo:
                return False
    return True


FLECHA = [(14.6, 10.8), (20.8, 15.6), (14.6, 18.2)]
COLA = [(16.6, 16.3), (18.0, 15.7), (19.4, 18.5), (18.0, 19.2)]


def color_en(u, v):
    """The colour at a point of the 32-unit grid, or None outside the tile."""
    if not en_rect_redondeado(u, v, 0, 0, 32, 32, 8):
        return None
    # Screen outline: 2 units wide, centred on the rectangle's edge.
    fuera = en_rect_redondeado(u, v, 5.5, 7, 26.5, 22, 3.2)
    dentro = en_rect_redondeado(u, v, 7.5, 9, 24.5, 20, 1.2)
    if fuera and not dentro:
        return BLANCO
    if 12.5 <= u <= 19.5 and 24 <= v <= 26:
        return BLANCO
    if en_convexo(u, v, FLECHA) or en_convexo(u, v, COLA):
        return BLANCO
    return VERDE


def pixeles():
    filas = []
    paso = 1.0 / MUESTRAS
    for py in range(LADO):
        fila = bytearray([0])  # PNG filter type: none
        for px in range(LADO):
            r = g = b = a = 0.0
            for sy in range(MUESTRAS):
                for sx in range(MUESTRAS):
                    u = (px + (sx + 0.5) * paso) / UNIDAD
                    v = (py + (sy + 0.5) * paso) / UNIDAD
                    c = color_en(u, v)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            n = MUESTRAS * MUESTRAS
            if a:
                # Straight (not premultiplied) alpha: average colour of the covered samples.
                fila += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
            else:
                fila += bytes((0, 0, 0, 0))
        filas.append(bytes(fila))
    return b"".join(filas)


def trozo(tipo, datos):
    c = struct.pack(">I", len(datos)) + tipo + datos
    return c + struct.pack(">I", zlib.crc32(tipo + datos) & 0xFFFFFFFF)


def png(datos):
    cabecera = struct.pack(">IIBBBBB", LADO, LADO, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + trozo(b"IHDR", cabecera) + trozo(b"IDAT", zlib.compress(datos, 9))
            + trozo(b"IEND", b""))


if __name__ == "__main__":
    salida = sys.argv[1] if len(sys.argv) > 1 else "icono.png"
    with open(salida, "wb") as f:
        f.write(png(pixeles()))
