/*
 * The libxml2 text reader, loaded on first use (see core/tote_dynlib.h):
 * only the xar reader parses XML.  The calls mirror the libxml2 functions
 * of the same name after the prefix; while the library cannot be loaded
 * they fail as those functions fail (null, -1), and
 * __tote_xml_require() puts the reason on a handle.  The header types
 * come from the development headers; nothing here links the library.
 */
#ifndef TOTE_XML_H_INCLUDED
#define TOTE_XML_H_INCLUDED

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

struct tote;

/* TOTE_OK when libxml2 is usable (loading it on the first call), else
 * TOTE_FATAL with the reason set on a (when not null). */
int __tote_xml_require(struct tote *a);

void __tote_xmlInitParser(void);
xmlTextReaderPtr __tote_xmlReaderForIO(xmlInputReadCallback read, xmlInputCloseCallback close,
                                       void *context, const char *url, const char *encoding,
                                       int options);
void __tote_xmlTextReaderSetErrorHandler(xmlTextReaderPtr reader,
                                         xmlTextReaderErrorFunc handler, void *argument);
int __tote_xmlTextReaderRead(xmlTextReaderPtr reader);
int __tote_xmlTextReaderNodeType(xmlTextReaderPtr reader);
int __tote_xmlTextReaderIsEmptyElement(xmlTextReaderPtr reader);
const xmlChar *__tote_xmlTextReaderConstLocalName(xmlTextReaderPtr reader);
const xmlChar *__tote_xmlTextReaderConstValue(xmlTextReaderPtr reader);
int __tote_xmlTextReaderMoveToFirstAttribute(xmlTextReaderPtr reader);
int __tote_xmlTextReaderMoveToNextAttribute(xmlTextReaderPtr reader);
void __tote_xmlFreeTextReader(xmlTextReaderPtr reader);

#endif
