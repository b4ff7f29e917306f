// The applied crop of the chosen picture as a WebP file: the part of the natural-size picture
// under the crop, drawn on a canvas as wide as that part and 9/16 as high.

import { type CropRect, crop_pixels } from "./crop";

export const WEBP_QUALITY = 0.85;

export class ImagePrepareError extends Error {}

export function load_image(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new ImagePrepareError("Image loading failed"));
    img.src = src;
  });
}

export function encode_crop(
  img: CanvasImageSource,
  natural: readonly [number, number],
  crop: CropRect,
  quality = WEBP_QUALITY,
): Promise<Blob> {
  const p = crop_pixels(crop, natural[0], natural[1]);
  const canvas = document.createElement("canvas");
  canvas.width = p.width;
  canvas.height = p.height;
  const context = canvas.getContext("2d");
  if (!context) return Promise.reject(new ImagePrepareError("Canvas conversion failed"));
  context.drawImage(img, p.sx, p.sy, p.sw, p.sh, 0, 0, p.width, p.height);
  return new Promise((resolve, reject) =>
    // A browser without a WebP encoder answers PNG: that is no WebP to send.
    canvas.toBlob(
      (blob) => (blob && blob.type === "image/webp" ? resolve(blob) : reject(new ImagePrepareError("Canvas conversion failed"))),
      "image/webp",
      quality,
    ),
  );
}
