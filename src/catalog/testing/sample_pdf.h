// Small, valid PDF documents written byte by byte, for tests of the PDF check: pages that carry
// a line of text, and pages that carry only an image (as a scanner would produce).
#pragma once

#include <string>
#include <vector>

namespace semsearch::catalog::testing {

enum class PdfPage { kText, kImageOnly };

// A PDF with one page per entry, with a correct cross-reference table.
inline std::string MakePdf(const std::vector<PdfPage>& pages) {
  std::vector<std::string> objects;  // object i+1
  // 1: catalog, 2: page tree, 3: font, 4: image; then per page: page object and content stream.
  std::string kids;
  const int first_page_object = 5;
  for (size_t i = 0; i < pages.size(); ++i) {
    kids += std::to_string(first_page_object + 2 * i) + " 0 R ";
  }
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                    " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const std::string pixels = "\x00\xff\xff\x00";
  objects.push_back("<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray "
                    "/BitsPerComponent 8 /Length 4 >>\nstream\n" +
                    std::string(pixels.data(), 4) + "\nendstream");
  for (size_t i = 0; i < pages.size(); ++i) {
    int content = first_page_object + 2 * static_cast<int>(i) + 1;
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
                      "<< /F1 3 0 R >> /XObject << /Im1 4 0 R >> >> /Contents " +
                      std::to_string(content) + " 0 R >>");
    std::string stream =
        pages[i] == PdfPage::kText
            ? "BT /F1 18 Tf 72 700 Td (Quarterly report page " + std::to_string(i + 1) +
                  " with plenty of text) Tj ET"
            : std::string("q 400 0 0 400 100 200 cm /Im1 Do Q");
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "\nendstream");
  }
  std::string out = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace semsearch::catalog::testing
