/*
 * Converts between HTTP bytes and the values that handlers work with, in both directions. On the
 * way in, the form and multipart parsers build a list of fields or parts and return nothing as
 * soon as one piece is malformed, so a caller never gets half a body. On the way out, the reply
 * builders fill an HttpReply, which serializeReply() turns into status line, headers and body. No
 * function here keeps state between calls.
 */
#include "http_message.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <cctype>

// An absent header and one with an empty value both come back with size 0.
QByteArray HttpRequest::header(const QByteArray &name) const
{
    for (const auto &[k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

// Unlike header names, query names must match in case.
QString HttpRequest::query(const QString &name) const
{
    for (const auto &[k, v] : queryItems) {
        if (k == name)
            return v;
    }
    return {};
}

// Tells "?a=" from a query without "a"; query() answers both with an empty string.
bool HttpRequest::hasQuery(const QString &name) const
{
    for (const auto &item : queryItems) {
        if (item.first == name)
            return true;
    }
    return false;
}

// Only arrays and objects are carried over: toObject() turns a plain value, such as a string or
// null, into {}.
HttpReply HttpReply::json(const QJsonValue &value, int status)
{
    HttpReply r;
    r.status = status;
    r.contentType = "application/json;charset=UTF-8";
    if (value.isArray())
        r.body = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else
        r.body = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    return r;
}

HttpReply HttpReply::text(const QByteArray &body, const QByteArray &contentType, int status)
{
    HttpReply r;
    r.status = status;
    r.contentType = contentType;
    r.body = body;
    return r;
}

// The code goes into the body only; the HTTP status stays at the 200 that json() defaults to.
HttpReply HttpReply::envelope(int code, const QString &msg, const QJsonValue &data, bool success)
{
    QJsonObject o{{"code", code}, {"msg", msg}, {"data", data}, {"success", success}};
    return json(o);
}

HttpReply HttpReply::ok(const QJsonValue &data, const QString &msg)
{
    return envelope(200, msg, data, true);
}

HttpReply HttpReply::refuse(int code, const QString &msg)
{
    return envelope(code, msg, QJsonValue::Null, false);
}

HttpReply HttpReply::badRequest(const QString &msg)
{
    HttpReply r = envelope(400, msg, QJsonValue::Null, false);
    // envelope() left the HTTP status at 200, so it is set here to agree with the code in the
    // body.
    r.status = 400;
    return r;
}

namespace {

std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The conversion to QString is what runs the decoder, so hasError() tells something only after
    // this line.
    QString s = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return s;
}

// Decodes one key or value, where "+" stands for a space and a literal plus arrives as %2B.
std::optional<QByteArray> percentDecode(const QByteArray &in)
{
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must lie inside the input: "%4" has size 2, and 0 + 2 >= 2 refuses it,
            // while "%41" has size 3 and passes.
            if (i + 2 >= in.size())
                return std::nullopt;
            const QByteArray hex = in.mid(i + 1, 2);
            // toInt() would also take a sign, as in "%+5", so both digits are checked first. The
            // cast matters because isxdigit() is undefined for the negative values a plain char
            // can hold.
            if (!isxdigit(static_cast<unsigned char>(hex[0]))
                || !isxdigit(static_cast<unsigned char>(hex[1])))
                return std::nullopt;
            const int v = hex.toInt(nullptr, 16);
            out += static_cast<char>(v);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

// Splits on "&" and on the first "=" before decoding, so escaped separators stay inside their
// field: "a=1%262&&b" gives a = "1&2" and b = "". Empty pairs are skipped, and an empty body is an
// empty list rather than a failure.
std::optional<QList<QPair<QString, QString>>> parseForm(const QByteArray &body)
{
    QList<QPair<QString, QString>> fields;
    if (body.isEmpty())
        return fields;
    for (const QByteArray &pair : body.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf('=');
        const auto key = percentDecode(eq < 0 ? pair : pair.left(eq));
        const auto value = percentDecode(eq < 0 ? QByteArray() : pair.mid(eq + 1));
        if (!key || !value)
            return std::nullopt;
        const auto k = strictUtf8(*key);
        const auto v = strictUtf8(*value);
        if (!k || !v)
            return std::nullopt;
        fields.append({*k, *v});
    }
    return fields;
}

namespace {

// `name` must be given in lower case, since only the parameter's own name is lowered before
// comparing. Pieces without "=", such as a leading form-data, are passed over.
QByteArray headerParam(const QByteArray &header, const QByteArray &name)
{
    // Finds name=value or name="value" among ";"-separated parameters.
    for (QByteArray part : header.split(';')) {
        part = part.trimmed();
        const qsizetype eq = part.indexOf('=');
        if (eq < 0 || part.left(eq).trimmed().toLower() != name)
            continue;
        QByteArray v = part.mid(eq + 1).trimmed();
        if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"'))
            v = v.mid(1, v.size() - 2);
        return v;
    }
    return {};
}

} // namespace

// Walks from delimiter to delimiter; at the top of each round pos stands on the first dash of one.
// Bytes before the first delimiter and after the closing one are ignored.
std::optional<QList<MultipartPart>> parseMultipart(const QByteArray &contentType,
                                                  const QByteArray &body)
{
    if (!contentType.trimmed().toLower().startsWith("multipart/form-data"))
        return std::nullopt;
    // Read from the original header, not from a lowered copy, because the search in the body is
    // case-sensitive.
    const QByteArray boundary = headerParam(contentType, "boundary");
    if (boundary.isEmpty() || boundary.size() > 200)
        return std::nullopt;
    const QByteArray delimiter = "--" + boundary;
    QList<MultipartPart> parts;
    qsizetype pos = body.indexOf(delimiter);
    if (pos < 0)
        return std::nullopt;
    while (true) {
        pos += delimiter.size();
        // mid() past the end gives fewer bytes, so a body cut off right after a delimiter fails
        // both tests and is refused.
        if (body.mid(pos, 2) == "--")
            return parts;  // closing delimiter
        if (body.mid(pos, 2) != "\r\n")
            return std::nullopt;
        pos += 2;
        const qsizetype headerEnd = body.indexOf("\r\n\r\n", pos);
        if (headerEnd < 0)
            return std::nullopt;
        MultipartPart part;
        for (const QByteArray &line : body.mid(pos, headerEnd - pos).split('\n')) {
            const QByteArray l = line.trimmed();
            const qsizetype colon = l.indexOf(':');
            if (colon < 0)
                continue;
            const QByteArray name = l.left(colon).trimmed().toLower();
            const QByteArray value = l.mid(colon + 1).trimmed();
            if (name == "content-disposition") {
                part.name = headerParam(value, "name");
                part.fileName = headerParam(value, "filename");
            } else if (name == "content-type") {
                part.contentType = value;
            }
        }
        const qsizetype dataStart = headerEnd + 4;
        // The line break before a delimiter belongs to the delimiter, so it is left out of the
        // data; line breaks within the data stay.
        const qsizetype next = body.indexOf("\r\n" + delimiter, dataStart);
        if (next < 0)
            return std::nullopt;
        part.data = body.mid(dataStart, next - dataStart);
        parts.append(part);
        // Steps over that line break, which puts pos back on the dashes.
        pos = next + 2;
    }
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

QByteArray serializeReply(const HttpReply &reply)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' '
        + reasonPhrase(reply.status) + "\r\n";
    if (!reply.contentType.isEmpty())
        out += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto &[k, v] : reply.headers)
        out += k + ": " + v + "\r\n";
    // The length is computed here, so a handler that adds its own Content-Length to headers would
    // send it twice.
    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    if (reply.closeConnection)
        out += "Connection: close\r\n";
    out += "\r\n";
    out += reply.body;
    return out;
}
