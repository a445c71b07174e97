# Writes the chip table's CSV as one C++ raw string literal, so that the file compiled in is the
# file a reviewer reads.
file(READ ${IN} content)
file(WRITE ${OUT} "R\"kelbri_chips(${content})kelbri_chips\"\n")
