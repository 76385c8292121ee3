#include "pagrel/print_document.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poppler.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/fd.h"
#include "pagrel/events.h"
#include "pagrel/inspection.h"
#include "pagrel/print_panel.h"
#include "pagrel/print_view.h"
#include "pagrel/preview_window.h"
#include "pagrel/scaling_accessory.h"

namespace pagrel {

namespace {

template <typename T>
struct gobjectDeleter {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using gobjectPtr = std::unique_ptr<T, gobjectDeleter<T>>;

// The toolkit and the libraries under it report warnings on standard error; this program's only
// channel is its event stream.
void silenceDiagnostics() {
  g_log_set_writer_func([](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
                        nullptr, nullptr);
  base::UniqueFd null(base::RetryEintr([] { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }));
  if (null) ::dup2(null.get(), STDERR_FILENO);
}

// The state the operation's signal handlers share.
struct printJob {
  PrintView* view;
  ScalingAccessory* accessory;
  PrintPanel* panel;
  std::string title;
  // Set when the panel ended in the preview instead of printing: the page setup the preview
  // showed, for the panel that follows it.
  bool previewed = false;
  gobjectPtr<GtkPageSetup> previewSetup;
};

PrintInfo printInfoOf(GtkPrintOperation* operation, GtkPageSetup* setup) {
  PrintInfo info;
  info.paper = Size{gtk_page_setup_get_paper_width(setup, GTK_UNIT_POINTS),
                    gtk_page_setup_get_paper_height(setup, GTK_UNIT_POINTS)};
  info.imageable = Rect{gtk_page_setup_get_left_margin(setup, GTK_UNIT_POINTS),
                        gtk_page_setup_get_top_margin(setup, GTK_UNIT_POINTS),
                        gtk_page_setup_get_page_width(setup, GTK_UNIT_POINTS),
                        gtk_page_setup_get_page_height(setup, GTK_UNIT_POINTS)};
  GtkPrintSettings* settings = gtk_print_operation_get_print_settings(operation);
  if (settings != nullptr) info.scalingFactor = gtk_print_settings_get_scale(settings) / 100.0;
  return info;
}

void onBeginPrint(GtkPrintOperation* operation, GtkPrintContext* context, gpointer data) {
  auto* job = static_cast<printJob*>(data);
  job->view->SetPrintInfo(printInfoOf(operation, gtk_print_context_get_page_setup(context)));
  int first = 1, count = 0;
  if (job->view->KnowsPageRange(&first, &count)) gtk_print_operation_set_n_pages(operation, count);
}

void onDrawPage(GtkPrintOperation* operation, GtkPrintContext* context, gint pageNumber, gpointer data) {
  auto* job = static_cast<printJob*>(data);
  // Pages may carry their own setup; the view follows the one this page is printed with.
  job->view->SetPrintInfo(printInfoOf(operation, gtk_print_context_get_page_setup(context)));
  Rect r = job->view->RectForPage(pageNumber + 1);
  cairo_t* cr = gtk_print_context_get_cairo_context(context);
  cairo_save(cr);
  // The print operation has already scaled the context by the user's scale. The view applies
  // that scale itself (centred on the page, or capped when shrinking to fit), so it is taken out.
  double scale = job->view->printInfo().scalingFactor;
  if (scale > 0 && scale != 1) cairo_scale(cr, 1 / scale, 1 / scale);
  cairo_translate(cr, job->view->LocationOfPrintRectX() - r.x, job->view->LocationOfPrintRectY() - r.y);
  job->view->DrawRect(cr, r);
  cairo_restore(cr);
}

GObject* onCreateCustomWidget(GtkPrintOperation*, gpointer data) {
  auto* job = static_cast<printJob*>(data);
  GtkWidget* widget = job->accessory->LoadView();
  job->panel->WatchDialogOf(widget);
  return G_OBJECT(widget);
}

// The pages are ready for the preview: it shows them in a window of its own, drawn by the view
// with the operation's settings; closing it ends the preview, and the panel is shown again.
void onPreviewReady(GtkPrintOperationPreview* preview, GtkPrintContext* context, gpointer data) {
  auto* job = static_cast<printJob*>(data);
  GtkPageSetup* setup = gtk_print_context_get_page_setup(context);
  job->previewSetup.reset(gtk_page_setup_copy(setup));
  job->view->SetPrintInfo(printInfoOf(GTK_PRINT_OPERATION(preview), setup));
  g_object_ref(preview);
  ShowPreviewWindow(nullptr, job->title, job->view, [preview] {
    gtk_print_operation_preview_end_preview(preview);
    g_object_unref(preview);
  });
}

// The panel's Preview: this program's own preview instead of an outside viewer (which may not be
// there at all, and could print on its own).
gboolean onPreview(GtkPrintOperation*, GtkPrintOperationPreview* preview, GtkPrintContext* context, GtkWindow*,
                   gpointer data) {
  auto* job = static_cast<printJob*>(data);
  job->previewed = true;
  // The operation paginates on the context before the pages are ready; the preview window draws
  // on its own surface.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
  cairo_t* cr = cairo_create(surface);
  gtk_print_context_set_cairo_context(context, cr, 72, 72);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  g_signal_connect(preview, "ready", G_CALLBACK(&onPreviewReady), job);
  return TRUE;
}

// A print operation over the view with these settings and this page setup.
gobjectPtr<GtkPrintOperation> newOperation(GtkPrintSettings* settings, GtkPageSetup* setup, printJob* job) {
  gobjectPtr<GtkPrintOperation> operation(gtk_print_operation_new());
  if (!operation) return operation;
  GtkPrintOperation* op = operation.get();
  gtk_print_operation_set_print_settings(op, settings);
  gtk_print_operation_set_default_page_setup(op, setup);
  gtk_print_operation_set_job_name(op, job->title.c_str());
  gtk_print_operation_set_show_progress(op, TRUE);
  gtk_print_operation_set_allow_async(op, FALSE);
  gtk_print_operation_set_use_full_page(op, TRUE);
  gtk_print_operation_set_unit(op, GTK_UNIT_POINTS);
  gtk_print_operation_set_embed_page_setup(op, TRUE);
  gtk_print_operation_set_n_pages(op, job->view->PageCount());
  gtk_print_operation_set_custom_tab_label(op, job->accessory->Title().c_str());
  g_signal_connect(op, "create-custom-widget", G_CALLBACK(&onCreateCustomWidget), job);
  g_signal_connect(op, "begin-print", G_CALLBACK(&onBeginPrint), job);
  g_signal_connect(op, "draw-page", G_CALLBACK(&onDrawPage), job);
  g_signal_connect(op, "preview", G_CALLBACK(&onPreview), job);
  return operation;
}

int printWithDialog(PopplerDocument* document, const std::vector<PageGeometry>& pages, const std::string& title,
                    const Labels& labels) {
  silenceDiagnostics();
  if (!gtk_init_check(nullptr, nullptr)) return Fail(kNativeException);

  // The paper is the first page's media box, in the orientation of its aspect; no margins, the
  // user's scale at 1, all pages, one copy.
  const PageBox& firstBox = pages.front().mediaBox;
  double width = firstBox.Width(), height = firstBox.Height();
  bool landscape = width > height;
  gobjectPtr<GtkPrintSettings> settings(gtk_print_settings_new());
  gtk_print_settings_set_scale(settings.get(), 100);
  gtk_print_settings_set_print_pages(settings.get(), GTK_PRINT_PAGES_ALL);
  gtk_print_settings_set_n_copies(settings.get(), 1);
  gtk_print_settings_set_orientation(settings.get(),
                                     landscape ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT);
  // Paper sizes are named upright; the orientation turns the paper to the page's aspect.
  GtkPaperSize* paper = gtk_paper_size_new_custom("pagrel-document", "Document", std::min(width, height),
                                                  std::max(width, height), GTK_UNIT_POINTS);
  gobjectPtr<GtkPageSetup> setup(gtk_page_setup_new());
  gtk_page_setup_set_paper_size(setup.get(), paper);
  gtk_paper_size_free(paper);
  gtk_page_setup_set_orientation(setup.get(),
                                 landscape ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT);
  gtk_page_setup_set_top_margin(setup.get(), 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_bottom_margin(setup.get(), 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_left_margin(setup.get(), 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_right_margin(setup.get(), 0, GTK_UNIT_POINTS);

  PrintView view(Rect{0, 0, width, height});
  view.SetDocument(document, pages);
  PrintPanel panel;
  ScalingAccessory accessory(labels, &view);
  printJob job{&view, &accessory, &panel, title};

  GtkPrintOperationResult result = GTK_PRINT_OPERATION_RESULT_ERROR;
  // Each preview returns to a new panel with what the user chose in the last one (printer,
  // settings, page setup, scaling); the loop ends when a panel ends otherwise.
  for (;;) {
    gobjectPtr<GtkPrintOperation> operation = newOperation(settings.get(), setup.get(), &job);
    if (!operation) return Fail(kOperationUnavailable);
    job.previewed = false;
    GError* error = nullptr;
    result = panel.RunModal(operation.get(), &error);
    if (error != nullptr) g_error_free(error);
    if (!job.previewed) break;
    GtkPrintSettings* chosen = gtk_print_operation_get_print_settings(operation.get());
    if (chosen != nullptr) settings.reset(gtk_print_settings_copy(chosen));
    if (job.previewSetup) setup = std::move(job.previewSetup);
  }
  if (result == GTK_PRINT_OPERATION_RESULT_APPLY && panel.accepted()) {
    Emit(SimpleEvent("accepted"));
    return 0;
  }
  // Dismissed, or the job was cancelled after it was submitted.
  if ((panel.responded() && !panel.accepted()) || result == GTK_PRINT_OPERATION_RESULT_CANCEL) {
    Emit(SimpleEvent("cancelled"));
    return 0;
  }
  return Fail(kSubmissionFailed);
}

}  // namespace

int PrintDocument(const std::string& path, const std::string& title, bool inspect,
                  const std::optional<Labels>& labels) {
  std::optional<std::string> bytes = ReadDocumentFile(path);
  if (!bytes) return Fail(kInvalidPdf);
  Inspection inspection = InspectPdf(*bytes);
  if (inspection.failure) return Fail(*inspection.failure);

  // The renderer reads the same bytes the inspection read, and must see the same pages.
  gobjectPtr<PopplerDocument> document;
  if (!inspect) {
    GBytes* data = g_bytes_new(bytes->data(), bytes->size());
    document.reset(poppler_document_new_from_bytes(data, nullptr, nullptr));
    g_bytes_unref(data);
    if (!document || poppler_document_get_n_pages(document.get()) != static_cast<int>(inspection.pages.size())) {
      return Fail(kInvalidPdf);
    }
  }

  Emit(PreparedEvent(PageSizes(inspection.pages)));
  if (inspect) return 0;
  if (!labels || !HasPrintLabels(*labels)) return Fail(kInvalidLabels);
  return printWithDialog(document.get(), inspection.pages, title, *labels);
}

}  // namespace pagrel
