// The database layer: connections to MySQL and MariaDB servers, queries and their datasets, a
// script runner, and an item model that shows a dataset in a grid.
//
// The shared library's database routines (VmkDBUtils) and its developer tools reach the server
// only through the classes declared in the headers below. They run on MariaDB Connector/C; Qt
// Core gives the texts, values and the item model. Nothing here knows about forms.
//
// Conventions the callers rely on:
// - Failures are exceptions: EZSQLException for what the server or the client library reports
//   (its ErrorCode and SQLState kept), EDatabaseError for the layer's own (a closed dataset, an
//   unknown field or parameter, a filter that does not parse). ExceptionClassName gives
//   "EZSQLException" and "EDatabaseError".
// - Connections, queries and script runners are QObjects: the owner given at construction frees
//   them; without one the caller frees them. `Name()` is the object name; a form's datasets are
//   its QObject descendants of type TDataSet, in creation order.
// - A query on a connection that is not connected connects it first. Disconnecting, or freeing
//   the connection, closes its queries; a freed connection leaves its queries without one.
// - A dataset's records stay on the client once it is open: Close and reopen to see the
//   server's changes. Values are kept in the server's text form; a field's AsString is exactly
//   what the server sent, the typed readers convert it. A BIT value, which the server sends as
//   its bytes, is kept as its number in decimal. A statement with bound parameters gives every
//   column the same text as one without.
// - Texts are UTF-8 on the wire (utf8mb4). Every call blocks until the server has answered and
//   runs on the calling thread; a connection and its queries belong to one thread at a time.
//
// Choices made where a caller could not tell:
// - Connecting gives up after ConnectTimeout seconds (3 unless set), for the socket and the
//   server's greeting; statements themselves have no time limit.
// - A host written "name:port" connects to that port (the Port property is the default, 3306),
//   so a host text alone can name a server on any port. An empty host is the local server's
//   socket.
// - "LOAD DATA LOCAL" is refused: the server cannot ask for the workstation's files.
// - Several statements in one text are refused by the server (no multi-statements); scripts go
//   through TZSQLProcessor, which sends them one by one. Results of stored procedures (CALL)
//   are read; the first result is the one kept.
// - Statements with parameters travel prepared, with the values bound; the layer never pastes
//   a value into a statement's text. Names that must go into a text are quoted with
//   QuoteIdentifier.
// - Field types follow the column: integers ftSmallint / ftInteger / ftLargeint (ftAutoInc for
//   an auto-increment column that fits 32 bits; BIT is ftLargeint), FLOAT and DOUBLE ftFloat,
//   DECIMAL ftBCD, DATE / TIME / DATETIME and TIMESTAMP ftDate / ftTime / ftDateTime (fractions
//   of a second read to the millisecond), character columns ftString, TEXT ftMemo, binary ones
//   ftBytes / ftVarBytes / ftBlob.
#pragma once

#include "DataSet.h"
#include "DataSetModel.h"
#include "ZConnection.h"
#include "ZQuery.h"
