// Marks a text of a layer below the window for the window's translation catalogues.
//
// Offers: KELBRI_TEXT(context, text), which is the text itself; lupdate reads it as
// QT_TRANSLATE_NOOP, so the catalogues hold it under `context`, where the window looks it up
// when it shows the text. Nothing below the window translates.
// Called by: the layers' text tables. Threads: any.
#pragma once

#define KELBRI_TEXT(context, text) text
