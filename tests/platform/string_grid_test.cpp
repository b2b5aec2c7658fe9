// The string grid with per-column text buffers: cells survive overwrites,
// packing, shrinking and growing; notifications come once per bulk change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/string_grid.h"

namespace talvik {
namespace {

std::vector<std::string> Column(const TStringGrid& g, int col) {
  std::vector<std::string> out;
  for (int r = 0; r < g.RowCount(); ++r) out.push_back(g.Cell(col, r));
  return out;
}

TEST(StringGrid, CellsKeepTheirTextThroughOverwrites) {
  TStringGrid g(2, 0);
  for (int r = 0; r < 100; ++r) g.AppendRow({"name " + std::to_string(r), std::to_string(r)});
  // Overwrite the middle rows many times: every other cell keeps its own text.
  for (int round = 0; round < 200; ++round)
    for (int r = 40; r < 60; ++r) g.SetCell(0, r, std::string(50, static_cast<char>('a' + round % 26)));
  for (int r = 0; r < 100; ++r) {
    const std::string want = (r >= 40 && r < 60) ? std::string(50, static_cast<char>('a' + 199 % 26))
                                                 : "name " + std::to_string(r);
    EXPECT_EQ(g.Cells(0, r), want) << r;
    EXPECT_EQ(g.Cells(1, r), std::to_string(r)) << r;
  }
  // A cell copied from a cell of the same column (the text lives in the buffer
  // that grows while it is copied).
  for (int r = 0; r < 100; ++r) g.SetCell(0, r + 100, g.Cells(0, r));
  EXPECT_EQ(g.RowCount(), 200);
  EXPECT_EQ(g.Cells(0, 150), g.Cells(0, 50));
  EXPECT_EQ(g.Cells(0, 105), "name 5");
  EXPECT_EQ(g.Cells(1, 150), "");

  // Cut below the rewritten rows, then grow again: the kept rows keep their
  // texts, rewritten or not, and new rows start empty or with their own text.
  g.SetRowCount(50);
  g.AppendRow({"fresh", "f"});
  g.SetRowCount(53);
  EXPECT_EQ(g.Cells(0, 45), std::string(50, static_cast<char>('a' + 199 % 26)));
  EXPECT_EQ(g.Cells(0, 39), "name 39");
  EXPECT_EQ(g.Cells(0, 50), "fresh");
  EXPECT_EQ(g.Cells(1, 50), "f");
  EXPECT_EQ(g.Cells(0, 52), "");
  // The last row is rewritten in place, also after it was moved aside.
  g.SetCell(1, 52, "x");
  g.SetCell(1, 52, "longer text");
  EXPECT_EQ(g.Cells(1, 52), "longer text");
  EXPECT_EQ(g.Cells(1, 50), "f");
  g.SetCell(0, 45, "again");
  g.SetRowCount(46);
  g.SetCell(0, 45, "last now");
  g.AppendRow({"after", "a"});
  EXPECT_EQ(g.Cells(0, 45), "last now");
  EXPECT_EQ(g.Cells(0, 46), "after");
  EXPECT_EQ(g.Cells(0, 44), std::string(50, static_cast<char>('a' + 199 % 26)));
}

TEST(StringGrid, SizeChangesAndOutsideCells) {
  TStringGrid g(3, 2);
  g.SetCell(0, 0, "Dateiname");
  g.SetCell(2, 1, "x");
  g.SetCell(4, 3, "grows");  // outside: the grid grows
  EXPECT_EQ(g.ColCount(), 5);
  EXPECT_EQ(g.RowCount(), 4);
  EXPECT_EQ(g.Cells(4, 3), "grows");
  EXPECT_EQ(g.ColWidths().size(), 5u);
  g.SetRowCount(1);
  g.SetRowCount(3);  // new rows are empty, the kept row keeps its text
  EXPECT_EQ(Column(g, 0), (std::vector<std::string>{"Dateiname", "", ""}));
  EXPECT_EQ(g.Cells(2, 1), "");
  g.SetColCount(1);
  EXPECT_EQ(g.Cells(2, 0), "");
  EXPECT_EQ(g.Cells(-1, 0), "");
  EXPECT_EQ(g.Cells(0, 99), "");
  g.SetCell(-1, 0, "ignored");
  EXPECT_EQ(g.ColCount(), 1);
  g.AppendRow({"a", "surplus dropped"});
  EXPECT_EQ(g.Cells(0, 3), "a");
  EXPECT_EQ(g.ColCount(), 1);
}

TEST(StringGrid, SelectionStaysInsideTheGrid) {
  TStringGrid g(3, 10);
  g.SetSelection(7, 3);  // given upside down
  EXPECT_EQ(g.Selection(), (TStringGrid::TSelection{3, 7}));
  g.SetSelection(8, 20);
  EXPECT_EQ(g.Selection(), (TStringGrid::TSelection{8, 9}));
  g.SetRowCount(9);
  EXPECT_EQ(g.Selection(), (TStringGrid::TSelection{8, 8}));
  g.SetRowCount(5);
  EXPECT_EQ(g.Selection(), (TStringGrid::TSelection{}));
  g.SetSelection(-3, 2);
  EXPECT_EQ(g.Selection(), (TStringGrid::TSelection{}));
}

TEST(StringGrid, OneNotificationPerBulkChange) {
  TStringGrid g(3, 1);
  int notes = 0;
  g.Listen([&] { ++notes; });
  const uint64_t serial = g.Serial();
  g.BeginUpdate();
  for (int r = 0; r < 1000; ++r) g.AppendRow({"n", "1", "Jan 1 12:00"});
  g.BeginUpdate();  // nested
  g.SetCell(0, 0, "h");
  g.EndUpdate();
  EXPECT_EQ(notes, 0);
  g.EndUpdate();
  EXPECT_EQ(notes, 1);
  EXPECT_GT(g.Serial(), serial);
  // A bulk change that changes nothing notifies nobody; so does an equal write.
  g.BeginUpdate();
  g.EndUpdate();
  g.SetCell(0, 0, "h");
  EXPECT_EQ(notes, 1);
  g.SetCell(0, 0, "H");
  EXPECT_EQ(notes, 2);
}

TEST(StringGrid, OverlongCellTextIsCut) {
  TStringGrid g(1, 1);
  const std::string big(TStringGrid::kMaxCell + 10, 'z');
  g.SetCell(0, 0, big);
  EXPECT_EQ(g.Cells(0, 0).size(), TStringGrid::kMaxCell);
  g.AppendRow({big});
  EXPECT_EQ(g.Cells(0, 1).size(), TStringGrid::kMaxCell);
}

}  // namespace
}  // namespace talvik
