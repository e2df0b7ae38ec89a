#!/usr/bin/python3
"""Draws the mascot's body: a glossy brain shading from blue to magenta on a
transparent background, 640 x 640, written as lossy WebP with alpha.

The picture is computed, not drawn by hand: a bumpy silhouette from a ring
of soft blobs, a height field whose slopes give the shading, grooves for the
folds and the split between the halves, and a bright highlight for the
gloss. Every number is fixed here, so running it again gives the same file
(for the same libwebp). The face of the mascot is drawn over this image by
the page; the folds are kept faint where the eyes and the mouth sit.

    /usr/bin/python3 tools/mascot/make_mascot.py [output.webp]

Needs python3-numpy and python3-pil (tools/setup.sh installs them).
"""

import sys
from pathlib import Path

import numpy as np
from PIL import Image

SIZE = 640
SUPER = 2  # drawn at twice the size, then reduced: smooth edges
OUTPUT = Path(__file__).resolve().parents[2] / "web" / "src" / "mascot" / "orlend-brain.webp"

# Where the page draws the face, in the image's own coordinates.
EYES = ((206.0, 342.0), (433.0, 342.0))
MOUTH = (319.0, 395.0)


def blur(image, sigma):
    """Gaussian blur by two passes of a separable kernel."""
    radius = int(3 * sigma)
    offsets = np.arange(-radius, radius + 1)
    kernel = np.exp(-(offsets**2) / (2 * sigma * sigma))
    kernel /= kernel.sum()
    padded = np.pad(image, radius, mode="edge")
    rows = sum(kernel[i] * padded[:, i : i + image.shape[1]] for i in range(len(kernel)))
    return sum(kernel[i] * rows[i : i + image.shape[0], :] for i in range(len(kernel)))


def silhouette(x, y):
    """A field above 1 inside the brain: a wide oval body plus a ring of
    lobes around its edge, which gives the bumpy outline."""
    cx, cy = 320.0, 326.0
    k = 1.2  # overall size: the brain fills most of the square
    field = np.zeros_like(x)

    def blob(bx, by, r):
        return np.exp(-(((x - bx) ** 2 + (y - by) ** 2) / (r * r)))

    # The body: an oval, a little flatter at the bottom.
    oval = ((x - cx) / (196.0 * k)) ** 2 + ((y - cy) / (158.0 * k)) ** 2
    field += 1.25 * np.exp(-(oval**3))
    # Lobes around the rim, alternating in size.
    count = 18
    for i in range(count):
        angle = -np.pi / 2 + i * 2 * np.pi / count
        stretch = 1.0 if i % 2 == 0 else 0.94
        bx = cx + np.cos(angle) * 196.0 * k * stretch
        by = cy + np.sin(angle) * 152.0 * k * stretch
        if np.sin(angle) > 0.6:  # the underside is tucked in
            by -= 10.0 * k
        field += 1.05 * blob(bx, by, (54.0 if i % 2 == 0 else 46.0) * k)
    # A notch at the top where the two halves meet.
    field -= 0.9 * blob(cx, cy - 178.0 * k, 30.0 * k)
    return field


def folds(x, y):
    """Groove depth in 0..1: the split between the halves and winding folds."""
    cx = 320.0
    # The split: a narrow valley down the middle, curving slightly, open at
    # the top and fading out towards the face.
    middle = cx + 6.0 * np.sin((y - 120.0) / 70.0)
    split = np.exp(-(((x - middle) / 7.0) ** 2)) * np.clip((290.0 - y) / 130.0, 0.0, 1.0)
    # Folds: contour lines of a warped wave field, so they wind like gyri.
    u = x / 640.0
    v = y / 640.0
    warp_u = u + 0.045 * np.sin(v * 19.0 + 1.3) + 0.03 * np.sin(u * 23.0 + v * 7.0)
    warp_v = v + 0.045 * np.sin(u * 17.0 + 0.4) + 0.03 * np.cos(v * 21.0 - u * 5.0)
    wave = np.sin(warp_u * 31.0 + np.sin(warp_v * 9.0) * 2.2) + np.sin(warp_v * 27.0 + np.cos(warp_u * 8.0) * 2.4)
    lines = np.exp(-((wave / 0.16) ** 2))
    # The face needs calm ground: folds fade around the eyes and the mouth.
    calm = np.ones_like(x)
    for ex, ey in EYES:
        calm *= 1.0 - 0.8 * np.exp(-(((x - ex) / 72.0) ** 2 + ((y - ey) / 78.0) ** 2))
    calm *= 1.0 - 0.75 * np.exp(-(((x - MOUTH[0]) / 80.0) ** 2 + ((y - MOUTH[1]) / 36.0) ** 2))
    return np.clip(split + 0.75 * lines * calm, 0.0, 1.0)


def main():
    output = Path(sys.argv[1]) if len(sys.argv) > 1 else OUTPUT
    n = SIZE * SUPER
    coords = (np.arange(n, dtype=np.float64) + 0.5) / SUPER
    x, y = np.meshgrid(coords, coords)

    field = silhouette(x, y)
    inside = np.clip((field - 1.0) * 9.0 + 0.5, 0.0, 1.0)

    # Height: a dome from the blurred silhouette, minus the grooves.
    dome = blur(inside, 26.0 * SUPER)
    groove = folds(x, y) * inside
    height = dome * 90.0 - blur(groove, 2.2 * SUPER) * 7.0

    gy, gx = np.gradient(height)
    normal = np.stack([-gx, -gy, np.full_like(gx, 1.0 / SUPER * 1.6)], axis=-1)
    normal /= np.linalg.norm(normal, axis=-1, keepdims=True)

    light = np.array([-0.45, -0.6, 0.66])
    light /= np.linalg.norm(light)
    diffuse = np.clip(normal @ light, 0.0, 1.0)
    halfway = light + np.array([0.0, 0.0, 1.0])
    halfway /= np.linalg.norm(halfway)
    specular = np.clip(normal @ halfway, 0.0, 1.0) ** 60
    # A soft rim of light along the lower right edge, for depth.
    rim = (1.0 - np.clip(normal[..., 2], 0.0, 1.0)) ** 2 * np.clip(normal @ np.array([0.6, 0.5, 0.2]), 0.0, 1.0)

    # Colour: blue at the upper left to magenta at the lower right.
    t = np.clip(((x - 90.0) * 0.62 + (y - 110.0) * 0.78) / 560.0, 0.0, 1.0)
    t = t * t * (3.0 - 2.0 * t)
    blue = np.array([64.0, 112.0, 255.0]) / 255.0
    violet = np.array([124.0, 84.0, 240.0]) / 255.0
    magenta = np.array([232.0, 64.0, 196.0]) / 255.0
    first = np.clip(t * 2.0, 0.0, 1.0)[..., None]
    second = np.clip(t * 2.0 - 1.0, 0.0, 1.0)[..., None]
    base = blue * (1 - first) + violet * first
    base = base * (1 - second) + magenta * second

    shade = 0.38 + 0.72 * diffuse[..., None]
    colour = base * shade
    colour *= 1.0 - 0.35 * blur(groove, 1.2 * SUPER)[..., None]
    colour += 0.55 * rim[..., None] * np.array([1.0, 0.72, 0.98])
    colour += 0.9 * specular[..., None]
    colour = np.clip(colour, 0.0, 1.0)

    rgba = np.concatenate([colour, inside[..., None]], axis=-1)
    image = Image.fromarray((rgba * 255.0 + 0.5).astype(np.uint8), "RGBA")
    image = image.resize((SIZE, SIZE), Image.LANCZOS)
    output.parent.mkdir(parents=True, exist_ok=True)
    image.save(output, "WEBP", quality=82, alpha_quality=90, method=6, exact=False)
    print(f"{output}: {output.stat().st_size} bytes")


if __name__ == "__main__":
    main()
