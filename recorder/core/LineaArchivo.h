// The deck's file line when it is wider than its label: what part of it stays in view. The line
// is a file name or an error line, "yyyyMMdd HH:mm:ss" and ": " before the message, whose cause
// comes last ("... Error: BASS_ERROR_DEVICE", "... no fue posible escribir en <folder>").
// Window-free: the width of a text is measured by the caller's function.
#pragma once

#include <QString>
#include <QStringView>

#include <functional>

namespace deck
{

// The mark that stands for what was left out.
inline constexpr QChar kElipsis = QChar(0x2026);

// The line as it fits in `ancho` (a text's width given by `mide`): the whole line when it
// fits; otherwise it is cut in the middle, never at its end. The time stamp (the line up to
// its first ": ") stays whole; of the message after it the end is kept first, as far as its
// last phrase (after its last ": ", as the error's name), and the beginning fills the rest;
// a message without an inner ": " keeps as much of its beginning as of its end. A line whose
// time stamp does not fit is cut in the middle like any other text. Characters are never
// split (surrogate pairs stay together).
QString LineaVisible(const QString &linea, int ancho, const std::function<int(QStringView)> &mide);

} // namespace deck
