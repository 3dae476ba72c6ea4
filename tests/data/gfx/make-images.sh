#!/usr/bin/env bash
# Regenerates the decoder's reference images with ImageMagick (install the package imagemagick
# first; the tests only read the committed results): each file
# beside the raw R, G, B, A bytes that ImageMagick itself decodes from it (<file>.rgba). Run from
# this folder; look at the results before committing them.
set -euo pipefail
export MAGICK_CONFIGURE_PATH= LC_ALL=C
im=/usr/bin/convert
strip=(-strip -define png:exclude-chunks=date,time)
# 7 × 5 (odd, so BMP rows need padding): red and green ramps, a blue diagonal, three alpha steps,
# held at 8 bits so that the 16-bit files reduce to 8 bits exactly. ImageMagick keeps a TGA's
# bottom-up origin as an orientation tag, so the reference decode applies it (-auto-orient).
"$im" -size 7x5 xc:black -alpha set -channel R -fx 'i/(w-1)' -channel G -fx 'j/(h-1)' \
  -channel B -fx '(i+j)/10' -channel A -fx '0.4+0.3*(i%3)' +channel -depth 8 base.miff
"$im" base.miff "${strip[@]}" PNG32:rgba.png
"$im" base.miff "${strip[@]}" -interlace PNG PNG32:interlaced.png
"$im" base.miff "${strip[@]}" -depth 16 PNG64:rgba16.png
"$im" base.miff "${strip[@]}" -alpha off -depth 16 PNG48:rgb16.png
"$im" base.miff "${strip[@]}" -alpha off PNG24:rgb.png
"$im" base.miff "${strip[@]}" -channel A -threshold 50% +channel PNG8:palette.png
"$im" base.miff "${strip[@]}" -alpha off -colorspace Gray -define png:color-type=0 -define png:bit-depth=8 grey.png
"$im" base.miff "${strip[@]}" -colorspace Gray -define png:color-type=4 -define png:bit-depth=8 grey-alpha.png
"$im" base.miff "${strip[@]}" -alpha off -colorspace Gray -threshold 50% -define png:color-type=0 -define png:bit-depth=1 grey1.png
"$im" -size 1x1 'xc:#12345678' "${strip[@]}" PNG32:one.png
"$im" base.miff -alpha off BMP3:rgb24.bmp
"$im" base.miff -define bmp:format=bmp5 BMP:rgba-v5.bmp
"$im" base.miff -alpha off TGA:rgb.tga
"$im" base.miff TGA:rgba.tga
"$im" base.miff -compress RLE TGA:rle.tga
# JPEGs for the editor's image loader: 33 × 17 (partial 16 × 16 blocks) colour, baseline with
# 4:2:0 chroma and progressive, and a grey one.
"$im" -size 33x17 xc:black -channel R -fx 'i/(w-1)' -channel G -fx 'j/(h-1)' -channel B -fx '0.5+0.4*sin(i/3)' \
  +channel -depth 8 photo.miff
"$im" photo.miff "${strip[@]}" -quality 90 -sampling-factor 2x2 photo.jpg
"$im" photo.miff "${strip[@]}" -quality 80 -interlace JPEG photo-progressive.jpg
"$im" photo.miff "${strip[@]}" -colorspace Gray -quality 85 photo-grey.jpg
rm -f photo.miff
for f in *.png *.bmp *.tga *.jpg; do "$im" "$f" -auto-orient -depth 8 "rgba:$f.rgba"; done
rm -f base.miff
