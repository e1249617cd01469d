#!/usr/bin/python3
"""Builds the page's Inter font files from Debian's fonts-inter package.

The cuts are subset to the Latin, punctuation, currency and arrow blocks the
page writes in, and saved under the names the page's font declarations use:
WOFF2 and WOFF for the text weights, TrueType (quadratic outlines) for the
"_28pt" cuts. Run it again only to refresh the committed files.
Needs python3-fonttools and python3-brotli.
"""
import sys
from pathlib import Path

from fontTools import subset
from fontTools.pens.cu2quPen import Cu2QuPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable

SOURCE = Path('/usr/share/fonts/opentype/inter')
UNICODES = '0000-024F,02B0-02FF,0300-036F,1E00-1EFF,2000-206F,20A0-20CF,2100-214F,2190-21FF,2200-22FF,25A0-25FF,2713-2715'


def subset_font(path: Path) -> TTFont:
    options = subset.Options()
    options.layout_features = ['*']
    options.name_IDs = ['*']
    options.notdef_outline = True
    font = subset.load_font(str(path), options)
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=subset.parse_unicodes(UNICODES))
    subsetter.subset(font)
    return font


def to_truetype(font: TTFont) -> None:
    """Replaces the CFF outlines with quadratic glyf outlines."""
    glyph_order = font.getGlyphOrder()
    glyph_set = font.getGlyphSet()
    glyphs = {}
    for name in glyph_order:
        pen = TTGlyphPen(glyph_set)
        glyph_set[name].draw(Cu2QuPen(pen, max_err=1.0, reverse_direction=True))
        glyphs[name] = pen.glyph()
    font['loca'] = newTable('loca')
    glyf = font['glyf'] = newTable('glyf')
    glyf.glyphOrder = glyph_order
    glyf.glyphs = glyphs
    del font['CFF ']
    if 'VORG' in font:
        del font['VORG']
    font['maxp'] = maxp = newTable('maxp')
    maxp.tableVersion = 0x00010000
    for attr in ('maxZones', 'maxTwilightPoints', 'maxStorage', 'maxFunctionDefs',
                 'maxInstructionDefs', 'maxStackElements', 'maxSizeOfInstructions',
                 'maxComponentElements', 'maxPoints', 'maxContours',
                 'maxCompositePoints', 'maxCompositeContours', 'maxComponentDepth'):
        setattr(maxp, attr, 0)
    maxp.maxZones = 1
    font['head'].indexToLocFormat = 0
    font['head'].glyphDataFormat = 0
    post = font['post']
    post.formatType = 2.0
    post.extraNames = []
    post.mapping = {}
    post.glyphOrder = glyph_order
    font.sfntVersion = '\x00\x01\x00\x00'
    font.recalcBBoxes = True


def save(cut: str, out: Path, name: str, flavor: str | None, truetype: bool = False) -> None:
    font = subset_font(SOURCE / f'Inter-{cut}.otf')
    if truetype:
        to_truetype(font)
    font.flavor = flavor
    font.save(str(out / name))
    print(f'{name}: {(out / name).stat().st_size} bytes')


def main() -> None:
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for cut in ('ExtraLight', 'Regular', 'Medium'):
        save(cut, out, f'Inter-{cut}.woff2', 'woff2')
        save(cut, out, f'Inter-{cut}.woff', 'woff')
    save('SemiBold', out, 'Inter-SemiBold.woff2', 'woff2')
    for cut in ('SemiBold', 'Bold', 'ExtraBold'):
        save(cut, out, f'Inter_28pt-{cut}.ttf', None, truetype=True)


if __name__ == '__main__':
    main()
