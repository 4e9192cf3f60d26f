// The filter expressions of datasets: parsed once when a filter takes effect, then evaluated on
// each record. Internal to the database layer.
#pragma once

#include "DataSet.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Converts a field's server text to a value of its type (see TField::Value).
QVariant DbTextToValue(TFieldType type, const std::optional<QByteArray> &raw);
// A date, time or date and time value (or a text in the server's forms) as a date and time: a
// date alone at midnight, a time alone on 1899-12-30; invalid for anything else.
QDateTime DbValueToDateTime(const QVariant &value);

class TFilterExpr
{
public:
    virtual ~TFilterExpr() = default;
    using Getter = std::function<std::optional<QByteArray>(int field)>;
    // The expression's value for one record: bool for conditions; nullopt stands for NULL.
    virtual QVariant Eval(const Getter &get) const = 0;
    bool Passes(const Getter &get) const;

    // Parses `text` over the given fields; throws EDatabaseError naming what is wrong. An
    // expression nested deeper than kMaxDepth (parentheses, NOT, comparisons inside them) is
    // refused: it is evaluated by recursion, and the stack has to hold it. A chain of AND or OR
    // counts as one level however long it is.
    static std::unique_ptr<TFilterExpr> Parse(const QString &text,
                                              const std::vector<TFieldDef> &fields);
    static constexpr int kMaxDepth = 200;

    // Levels of the expression's tree: 1 for a field or a constant.
    int Depth() const { return m_Depth; }

protected:
    int m_Depth = 1;
};
