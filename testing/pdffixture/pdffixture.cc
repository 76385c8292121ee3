/*
 * Builds PDF bytes in memory for tests, either through qpdf, which serializes a page tree and can
 * encrypt it, or by joining raw object text and computing the cross-reference table by hand. Both
 * ways return the document as a string of bytes, which the last function can put on disk
 * unchanged. Nothing is kept between calls.
 */
#include "pdffixture/pdffixture.h"

#include <fstream>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace pdffixture {

std::string MakePdf(const std::vector<FixturePage>& pages, const FixtureOptions& options) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper helper(pdf);
  for (const FixturePage& spec : pages) {
    QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page /Resources << >> >>");
    if (!spec.mediaBox.empty()) page.replaceKey("/MediaBox", QPDFObjectHandle::parse(spec.mediaBox));
    if (spec.rotate) page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(*spec.rotate));
    // Only an absent content gets the default; an empty string stays an empty stream. The
    // rectangle spans -10000 to 10000 on both axes, so boxes with a negative origin are covered
    // too.
    std::string content = spec.content.value_or("0 0 1 rg -10000 -10000 20000 20000 re f\n");
    page.replaceKey("/Contents", pdf.newStream(content));
    helper.addPage(pdf.makeIndirectObject(page), false);
  }
  // Inherited values go on the tree's root after the pages are in place (adding a page pushes
  // inherited values down to the pages).
  QPDFObjectHandle root = pdf.getRoot().getKey("/Pages");
  if (!options.inheritedMediaBox.empty()) {
    root.replaceKey("/MediaBox", QPDFObjectHandle::parse(options.inheritedMediaBox));
  }
  if (!options.inheritedRotate.empty()) root.replaceKey("/Rotate", QPDFObjectHandle::parse(options.inheritedRotate));
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.setStaticID(true);
  if (options.userPassword) {
    writer.setR6EncryptionParameters(options.userPassword->c_str(), "owner-secret", true, true, true, true, true,
                                     true, qpdf_r3p_full, true);
  }
  writer.write();
  std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

std::string RawPdf(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended: the first is 9, the length of the header line.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    std::string digits = std::to_string(offset);
    // An entry must be exactly 20 bytes, so the offset is zero-padded: 9 becomes "0000000009 00000
    // n " and the newline.
    out += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing brings out errors the buffer still hides; a failed open also ends up false here.
  return static_cast<bool>(f.flush());
}

}  // namespace pdffixture
