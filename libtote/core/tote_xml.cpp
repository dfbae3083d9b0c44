/*
 * libxml2 on first use: the text-reader functions the xar reader calls,
 * resolved from the soname the build found.
 */
#include "core/tote_xml.h"

#include "core/tote_dynlib.h"
#include "core/tote_private.h"

#ifndef TOTE_LIBXML2_SONAME
// Applies only when the build passes no name of its own; whatever is defined goes to the loader
// unchanged.
#define TOTE_LIBXML2_SONAME "libxml2.so.2"
#endif

namespace {

// The load state and the pointers it covers. A pointer may be called only while library.loaded is
// true. decltype names each libxml2 function without using it, so the types are checked against
// the headers and no link dependency arises.
struct xml_functions {
  tote_dynlib library;
  decltype(&xmlInitParser) init_parser = nullptr;
  decltype(&xmlReaderForIO) reader_for_io = nullptr;
  decltype(&xmlTextReaderSetErrorHandler) set_error_handler = nullptr;
  decltype(&xmlTextReaderRead) read = nullptr;
  decltype(&xmlTextReaderNodeType) node_type = nullptr;
  decltype(&xmlTextReaderIsEmptyElement) is_empty_element = nullptr;
  decltype(&xmlTextReaderConstLocalName) const_local_name = nullptr;
  decltype(&xmlTextReaderConstValue) const_value = nullptr;
  decltype(&xmlTextReaderMoveToFirstAttribute) move_to_first_attribute = nullptr;
  decltype(&xmlTextReaderMoveToNextAttribute) move_to_next_attribute = nullptr;
  decltype(&xmlFreeTextReader) free_reader = nullptr;
};

// Presents a function pointer as the void * cell the symbol table takes. This relies on both
// having the same representation, as POSIX systems that offer dlsym() require.
template <class Function>
void **slot(Function &function) {
  return reinterpret_cast<void **>(&function);
}

// The slots are addresses inside the local f, so loading has to finish before f is returned; the
// pointers then travel as plain values.
xml_functions load() {
  xml_functions f;
  const tote_dynlib_symbol symbols[] = {
      {"xmlInitParser", slot(f.init_parser)},
      {"xmlReaderForIO", slot(f.reader_for_io)},
      {"xmlTextReaderSetErrorHandler", slot(f.set_error_handler)},
      {"xmlTextReaderRead", slot(f.read)},
      {"xmlTextReaderNodeType", slot(f.node_type)},
      {"xmlTextReaderIsEmptyElement", slot(f.is_empty_element)},
      {"xmlTextReaderConstLocalName", slot(f.const_local_name)},
      {"xmlTextReaderConstValue", slot(f.const_value)},
      {"xmlTextReaderMoveToFirstAttribute", slot(f.move_to_first_attribute)},
      {"xmlTextReaderMoveToNextAttribute", slot(f.move_to_next_attribute)},
      {"xmlFreeTextReader", slot(f.free_reader)},
  };
  // The result is read later from f.library, not here. The count follows the array, so a new
  // function needs a field and a row.
  __tote_dynlib_load(f.library, "libxml2", TOTE_LIBXML2_SONAME, symbols,
                     sizeof symbols / sizeof symbols[0]);
  return f;
}

/* Loaded once, by whichever thread asks first. */
const xml_functions &xml() {
  // Other threads wait here until the first has finished. A load that returns without success is
  // kept as well, and load() is not run again.
  static const xml_functions functions = load();
  return functions;
}

}  // namespace

// Worth calling before the wrappers, which show a missing library only as null, -1 or no action.
int __tote_xml_require(struct tote *a) { return __tote_dynlib_require(xml().library, a); }

void __tote_xmlInitParser(void) {
  const xml_functions &f = xml();
  if (f.library.loaded) f.init_parser();
}

xmlTextReaderPtr __tote_xmlReaderForIO(xmlInputReadCallback read, xmlInputCloseCallback close,
                                       void *context, const char *url, const char *encoding,
                                       int options) {
  const xml_functions &f = xml();
  // When the library is missing, neither callback is called, so the context stays with the caller.
  return f.library.loaded ? f.reader_for_io(read, close, context, url, encoding, options)
                          : nullptr;
}

void __tote_xmlTextReaderSetErrorHandler(xmlTextReaderPtr reader,
                                         xmlTextReaderErrorFunc handler, void *argument) {
  const xml_functions &f = xml();
  if (f.library.loaded) f.set_error_handler(reader, handler, argument);
}

int __tote_xmlTextReaderRead(xmlTextReaderPtr reader) {
  const xml_functions &f = xml();
  // -1 is also libxml2's own error value, distinct from 0 at the end of the document.
  return f.library.loaded ? f.read(reader) : -1;
}

int __tote_xmlTextReaderNodeType(xmlTextReaderPtr reader) {
  const xml_functions &f = xml();
  return f.library.loaded ? f.node_type(reader) : -1;
}

int __tote_xmlTextReaderIsEmptyElement(xmlTextReaderPtr reader) {
  const xml_functions &f = xml();
  // -1 counts as true in a bare condition; compare with 1 to recognise an empty element.
  return f.library.loaded ? f.is_empty_element(reader) : -1;
}

const xmlChar *__tote_xmlTextReaderConstLocalName(xmlTextReaderPtr reader) {
  const xml_functions &f = xml();
  return f.library.loaded ? f.const_local_name(reader) : nullptr;
}

const xmlChar *__tote_xmlTextReaderConstValue(xmlTextReaderPtr reader) {
  const xml_functions &f = xml();
  // The string belongs to the reader and lasts only until the next read.
  return f.library.loaded ? f.const_value(reader) : nullptr;
}

int __tote_xmlTextReaderMoveToFirstAttribute(xmlTextReaderPtr reader) {
  const xml_functions &f = xml();
  return f.library.loaded ? f.move_to_first_attribute(reader) : -1;
}

int __tote_xmlTextReaderMoveToNextAttribute(xmlTextReaderPtr reader) {
  const xml_functions &f = xml();
  return f.library.loaded ? f.move_to_next_attribute(reader) : -1;
}

void __tote_xmlFreeTextReader(xmlTextReaderPtr reader) {
  const xml_functions &f = xml();
  if (f.library.loaded) f.free_reader(reader);
}
