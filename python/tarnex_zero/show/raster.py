"""Raster pictures (PNG, GIF) of the scenes of ``tarnex.drawing``, drawn with Pillow.

Pillow draws the same scene description the SVG writer writes, so the PNG and
the SVG of a position show the same shapes; it ships as wheels with its own
font, so nothing outside PyPI is needed (an SVG rasteriser such as cairosvg
would need the system's cairo library).
"""
from __future__ import annotations

import io
from functools import lru_cache
from pathlib import Path
from typing import Sequence

import numpy as np
from PIL import Image, ImageDraw, ImageFont
from tarnex import drawing

from ..base.files import atomic_write

_ANCHORS = {"start": "lm", "middle": "mm", "end": "rm"}



@lru_cache(maxsize=32)
def _font(size: int):
    return ImageFont.load_default(size=size)


def render(scene: drawing.Scene):
    """The scene as an RGB ``PIL.Image``."""
    image = Image.new("RGB", (scene.width, scene.height), scene.background)
    draw = ImageDraw.Draw(image)
    for item in scene.items:
        if isinstance(item, drawing.Rect):
            box = [item.x, item.y, item.x + item.width - 1, item.y + item.height - 1]
            width = round(item.stroke_width) if item.stroke else 0
            draw.rectangle(box, fill=item.fill, outline=item.stroke if width else None, width=width)
        elif isinstance(item, drawing.Polygon):
            draw.polygon([(x, y) for x, y in item.points], fill=item.fill)
        elif isinstance(item, drawing.Lines):
            width = max(1, round(item.width))
            for loop in item.loops:
                points = list(loop) + [loop[0], loop[1]]
                draw.line(points, fill=item.stroke, width=width, joint="curve")
            for a, b in item.segments:
                draw.line([a, b], fill=item.stroke, width=width)
        elif isinstance(item, drawing.Text):
            draw.text((item.x, item.y), item.text, fill=item.fill, font=_font(max(6, round(item.size))),
                      anchor=_ANCHORS[item.anchor])
        else:
            raise TypeError(f"not a scene item: {item!r}")
    return image


def png_bytes(scene: drawing.Scene) -> bytes:
    buffer = io.BytesIO()
    render(scene).save(buffer, format="PNG", optimize=True)
    return buffer.getvalue()


def _palette_frames(images):
    """The RGB frames as palette images sharing one palette, exact when all of them hold at most 256 colours.

    Board pictures use a few dozen colours (the palette, the heat shades and the
    text's smoothing), so the frames keep their colours exactly and the GIF
    writer can store each frame as its difference from the one before.
    """
    packed = []
    for image in images:
        rgb = np.asarray(image, dtype=np.uint32)
        packed.append((rgb[..., 0] << 16) | (rgb[..., 1] << 8) | rgb[..., 2])
    colours = np.unique(np.concatenate([np.unique(p) for p in packed]))
    if len(colours) > 256:
        return [image.convert("P", palette=Image.Palette.ADAPTIVE, colors=256) for image in images]
    palette = np.stack([(colours >> 16) & 255, (colours >> 8) & 255, colours & 255], axis=1).astype(np.uint8)
    flat = palette.reshape(-1).tolist()
    frames = []
    for p in packed:
        index = np.ascontiguousarray(np.searchsorted(colours, p).astype(np.uint8))
        frame = Image.frombytes("P", (index.shape[1], index.shape[0]), index.tobytes())
        frame.putpalette(flat)
        frames.append(frame)
    return frames


def gif_bytes(scenes: Sequence[drawing.Scene], *, frame_ms: int = 220, hold_ms: int = 3000) -> bytes:
    """An animated GIF, one frame per scene; the last frame stays ``hold_ms``, then the animation repeats."""
    if not scenes:
        raise ValueError("an animation needs at least one frame")
    frames = _palette_frames([render(scene) for scene in scenes])
    durations = [frame_ms] * (len(frames) - 1) + [hold_ms]
    buffer = io.BytesIO()
    frames[0].save(buffer, format="GIF", save_all=True, append_images=frames[1:], duration=durations,
                   loop=0, optimize=True, disposal=1)
    return buffer.getvalue()


def write_bytes(path: Path, data: bytes) -> None:
    path = Path(path)
    with atomic_write(path) as handle:
        handle.write(data)
