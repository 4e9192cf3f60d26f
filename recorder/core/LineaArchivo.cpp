// What part of the deck's file line stays in view (see LineaArchivo.h).
#include "LineaArchivo.h"

#include <algorithm>

namespace deck
{

namespace
{

// The longest beginning of `texto` no wider than `ancho`.
QStringView Inicio(QStringView texto, int ancho, const std::function<int(QStringView)> &mide)
{
    qsizetype n = texto.size();
    while (n > 0 && mide(texto.left(n)) > ancho) {
        --n;
        if (n > 0 && texto[n].isLowSurrogate() && texto[n - 1].isHighSurrogate())
            --n;
    }
    return texto.left(n);
}

// The longest end of `texto` no wider than `ancho`.
QStringView Final(QStringView texto, int ancho, const std::function<int(QStringView)> &mide)
{
    qsizetype n = texto.size();
    while (n > 0 && mide(texto.right(n)) > ancho) {
        --n;
        const qsizetype at = texto.size() - n;
        if (n > 0 && texto[at].isLowSurrogate() && texto[at - 1].isHighSurrogate())
            --n;
    }
    return texto.right(n);
}

// `texto` cut in the middle to fit, with `cola` of the width given to its end.
QString Recorta(QStringView texto, int ancho, int cola, const std::function<int(QStringView)> &mide)
{
    const QStringView fin = Final(texto, std::max(0, cola), mide);
    const QStringView inicio =
        Inicio(texto.left(texto.size() - fin.size()), ancho - mide(fin), mide);
    return inicio.toString() + kElipsis + fin.toString();
}

} // namespace

QString LineaVisible(const QString &linea, int ancho, const std::function<int(QStringView)> &mide)
{
    if (mide(linea) <= ancho)
        return linea;
    const QString elipsis(kElipsis);
    const int libre = ancho - mide(elipsis);
    if (libre <= 0)
        return QString();
    const qsizetype corte = linea.indexOf(QStringLiteral(": "));
    const QStringView hora = corte < 0 ? QStringView() : QStringView(linea).left(corte + 2);
    const QStringView mensaje = QStringView(linea).mid(hora.size());
    const int resto = libre - mide(hora);
    if (hora.isEmpty() || resto <= 0)
        return Recorta(QStringView(linea), libre, libre / 2, mide);
    // The message's last phrase is what caused the failure: it gets the room first.
    const qsizetype frase = mensaje.lastIndexOf(QStringLiteral(": "));
    const int cola = frase < 0 ? resto / 2 : std::min(resto, mide(mensaje.mid(frase + 2)));
    QString visible = hora.toString() + Recorta(mensaje, resto, cola, mide);
    // Pieces measured apart may come out a little wider together (kerning): cut more of the
    // message's beginning, then of its end, until the line fits.
    for (int menos = 1; mide(visible) > ancho && menos < resto; ++menos)
        visible = hora.toString() + Recorta(mensaje, resto - menos, cola - menos, mide);
    return visible;
}

} // namespace deck
