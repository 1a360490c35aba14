/*
 * Turns the raw reply of one request into a typed result: success or failure from the status and
 * transport, details from the XML body. One expat parser feeds the element hooks of the response
 * being built, and the listing classes collect their entries in those hooks. Once an Error element
 * has started, the rest of the document goes to the error fields instead. Parsing happens inside
 * the constructors, so a finished object is complete and can be logged or walked with a listener.
 */
#include "storage/S3Responses.h"

#include "foundation/ServiceLog.h"
#include "foundation/streams/ISource.h"
#include "storage/StoreListener.h"

#include <expat.h>

#include <limits>

namespace AWS {

namespace {

bool isSuccess(long status) { return status >= 200 && status < 300; }

bool looksLikeXml(const QByteArray& body)
{
    // Only the first 64 bytes are looked at, and they are cut before trimming, so a document
    // behind 64 or more blanks is not recognised.
    const QByteArray start = body.left(64).trimmed();
    return start.startsWith("<?xml") || start.startsWith("<Error");
}

// The decimal text as a C long would read it, clamped to 32 bits.
int32_t toInt32(const QByteArray& text)
{
    bool ok = false;
    const qlonglong value = text.trimmed().toLongLong(&ok);
    // Empty text, text with anything after the digits such as "12abc", and numbers beyond 64 bits
    // give 0.
    if (!ok)
        return 0;
    // "3000000000" becomes 2147483647 here rather than wrapping to a negative number.
    if (value > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

}  // namespace

void S3Object::setMetadata(const S3Object& other)
{
    if (&other != this)
        metadata_ = other.metadata_;
}

int64_t S3SrcObject::contentLength() const { return source_ ? source_->size() : 0; }

// One expat parser over one body, owned for the parse only.
struct Response::Parser {
    // The handlers keep only the element started last and the text since then. For
    // <Owner><ID>a</ID></Owner>, the end of ID reports started "ID" and text "a" and clears both,
    // so the end of Owner reports an empty name and assigns no field.
    Response& reply;
    QByteArray started;
    QByteArray text;

    static void onStart(void* data, const XML_Char* name, const XML_Char**)
    {
        auto* self = static_cast<Parser*>(data);
        const QByteArray element(name);
        // An Error element makes the reply a failure even under a 2xx status. The flag is not
        // reset during the parse, so later elements are read as error details.
        if (element == "Error")
            self->reply.inErrorDocument_ = self->reply.error = true;
        if (!self->reply.inErrorDocument_)
            self->reply.startElement(element);
        self->text.clear();
        self->started = element;
    }
    static void onEnd(void* data, const XML_Char* name)
    {
        auto* self = static_cast<Parser*>(data);
        if (self->reply.inErrorDocument_)
            self->reply.errorElementEnd(self->started, self->text);
        else
            self->reply.endElement(QByteArray(name), self->started, self->text);
        self->started.clear();
        self->text.clear();
    }
    static void onText(void* data, const XML_Char* text, int length)
    {
        // Expat may deliver one element's text in several pieces, hence the append.
        static_cast<Parser*>(data)->text.append(text, length);
    }
};

Response::Response(const S3Reply& reply) : Response(reply, true) {}

// Derived classes pass false and call parseBody from their own constructors: during this one their
// members don't exist yet and virtual calls would reach the base hooks.
Response::Response(const S3Reply& reply, bool judgeBody)
    : status(reply.status), body(reply.body), transportError(reply.transportError)
{
    error = reply.transportFailed || !isSuccess(reply.status);
    // Narrower than error: a 404 sets only error, a 503 sets both, and a transfer that ended
    // because of its body (bodyFailed) doesn't count against the store unless the status is 500 or
    // more.
    storeFailed_ = (reply.transportFailed && !reply.bodyFailed) || reply.status >= 500;
    if (judgeBody && !reply.transportFailed && looksLikeXml(body))
        parseBody();
}

Response::~Response() = default;

void Response::parseBody()
{
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr), XML_ParserFree);
    // Without a parser the verdict from the status stands and the detail fields stay unset.
    if (!parser)
        return;
    Parser state{*this, {}, {}};
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), &Parser::onStart, &Parser::onEnd);
    XML_SetCharacterDataHandler(parser.get(), &Parser::onText);
    // A malformed document keeps what was parsed before the fault.
    XML_Parse(parser.get(), body.constData(), static_cast<int>(body.size()), 1);
}

void Response::startElement(const QByteArray&) {}

void Response::endElement(const QByteArray&, const QByteArray&, const QByteArray&) {}

void Response::errorElementEnd(const QByteArray& lastStarted, const QByteArray& text)
{
    if (lastStarted == "Code")
        errorCode = text;
    else if (lastStarted == "Message")
        errorMessage = text;
    else if (lastStarted == "RequestId")
        requestId = text;
    else if (lastStarted == "StringToSignBytes")
        stringToSignBytes = text;
}

void Response::logError(const QString& operation) const
{
    if (!error)
        return;
    // A missing key might read "get, S3 request failed: HTTP 404 NoSuchKey: ..."; the transport's
    // text, when there is one, takes the place of the status.
    QString line = operation + QStringLiteral(", S3 request failed: ");
    if (!transportError.isEmpty())
        line += QString::fromUtf8(transportError);
    else
        line += QStringLiteral("HTTP ") + QString::number(status);
    if (!errorCode.isEmpty())
        line += ' ' + QString::fromUtf8(errorCode);
    if (!errorMessage.isEmpty())
        line += QStringLiteral(": ") + QString::fromUtf8(errorMessage.left(300));
    ServiceLog::instance().write(line);
}

GetResponse::GetResponse(const S3Reply& reply) : Response(reply, false)
{
    // A 2xx body is the object's and went into the sink (or is the object's
    // bytes themselves); only an error reply's body is a document.
    if (error && !reply.transportFailed && looksLikeXml(body))
        parseBody();
}

ListAllMyBucketsResponse::ListAllMyBucketsResponse(const S3Reply& reply) : Response(reply, false)
{
    // Parsed whatever the status, so an error document fills the error fields; an empty body
    // yields no elements and leaves the list empty.
    if (!reply.transportFailed)
        parseBody();
}

void ListAllMyBucketsResponse::startElement(const QByteArray& name)
{
    // A fresh entry for each bucket, so a field missing from one isn't inherited from the bucket
    // before it.
    if (name == "Bucket")
        current_ = S3BucketEntry();
}

void ListAllMyBucketsResponse::endElement(const QByteArray& name, const QByteArray& lastStarted,
                                          const QByteArray& text)
{
    if (lastStarted == "Name")
        current_.name = text;
    else if (lastStarted == "CreationDate")
        current_.creationDate = text;
    if (name == "Bucket")
        buckets.push_back(current_);
}

void ListAllMyBucketsResponse::forEachBucket(StoreListener& listener) const
{
    // Names are handed over through setMarker, and stop() isn't consulted, unlike in
    // forEachObject.
    for (const S3BucketEntry& bucket : buckets)
        listener.setMarker(bucket.name);
}

ListBucketResponse::ListBucketResponse(const S3Reply& reply) : Response(reply, false)
{
    if (!reply.transportFailed)
        parseBody();
}

void ListBucketResponse::startElement(const QByteArray& name)
{
    if (name == "Contents")
        current_ = S3ObjectEntry();
    else if (name == "CommonPrefixes")
        currentPrefix_.clear();
}

void ListBucketResponse::endElement(const QByteArray& name, const QByteArray& lastStarted, const QByteArray& text)
{
    if (lastStarted == "Name") {
        bucketName = text;
    } else if (lastStarted == "Prefix") {
        // Prefix occurs in two places. While prefixPending_ is set, the first one is taken as the
        // listing's own, even when empty; later ones belong to CommonPrefixes. With "a/" first and
        // "a/b/" inside CommonPrefixes, prefix is "a/" and commonPrefixes receives "a/b/". This
        // relies on the listing's own Prefix coming first.
        if (prefixPending_) {
            prefix = text;
            prefixPending_ = false;
        } else {
            currentPrefix_ = text;
        }
    } else if (lastStarted == "Marker") {
        marker = text;
    } else if (lastStarted == "Delimiter") {
        delimiter = text;
    } else if (lastStarted == "NextMarker") {
        nextMarker = text;
    } else if (lastStarted == "MaxKeys") {
        maxKeys = toInt32(text);
    } else if (lastStarted == "IsTruncated") {
        isTruncated = text.trimmed() == "true";
    } else if (lastStarted == "Key") {
        current_.key = text;
    } else if (lastStarted == "LastModified") {
        current_.lastModified = text;
    } else if (lastStarted == "ETag") {
        current_.eTag = text;
    } else if (lastStarted == "StorageClass") {
        current_.storageClass = text;
    } else if (lastStarted == "Size") {
        current_.size = toInt32(text);
    } else if (lastStarted == "ID") {
        current_.ownerId = text;
    } else if (lastStarted == "DisplayName") {
        current_.ownerDisplayName = text;
    }
    // The children have already filled the entry by the time their parent ends, so it is complete
    // when copied into the list.
    if (name == "Contents")
        objects.push_back(current_);
    else if (name == "CommonPrefixes")
        commonPrefixes.push_back(currentPrefix_);
}

void ListBucketResponse::forEachObject(StoreListener& listener) const
{
    for (const S3ObjectEntry& entry : objects) {
        listener.onObject(entry.key);
        // Asked after each entry, so the first object is delivered even if the listener already
        // wants to stop.
        if (listener.stop())
            return;
    }
}

}  // namespace AWS
