// Test support: PDF documents built for one test.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pdffixture {

struct FixturePage {
  // The page's own /MediaBox as PDF text ("[0 0 612 792]"); empty: the page has none and
  // inherits the document's.
  std::string mediaBox = "[0 0 612 792]";
  std::optional<int> rotate;
  // A content stream; by default the page is filled with one colour, edge to edge.
  std::optional<std::string> content;
};

struct FixtureOptions {
  // Put on the root of the page tree for pages to inherit.
  std::string inheritedMediaBox;
  std::string inheritedRotate;
  // Encrypt (AES-256) with this user password ("" opens without asking) and an owner password.
  std::optional<std::string> userPassword;
};

// A well-formed PDF with the given pages.
std::string MakePdf(const std::vector<FixturePage>& pages, const FixtureOptions& options = {});

// A PDF written object by object (objects numbered from 1, object 1 the catalog), with a correct
// cross-reference table; for structures a writer would refuse or repair.
std::string RawPdf(const std::vector<std::string>& objects);

// Writes bytes to path; false on failure.
bool WriteFile(const std::string& path, const std::string& bytes);

}  // namespace pdffixture
