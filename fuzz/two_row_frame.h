// The small frame the file-format fuzz targets write their seed files from.
#pragma once

#include <cstdint>
#include <utility>

#include "engine/frame/frame.h"

namespace sorvan::fuzz {

// Two Int64 columns of one shape, text with a NULL, a Decimal.
inline Frame two_row_frame() {
  Block b;
  b.rows = 2;
  b.column_names = {"salary", "bonus", "note", "dec"};
  Column salary(ColumnType::int64()), bonus(ColumnType::int64()), note(ColumnType::utf8()), dec(ColumnType::decimal(2));
  const int64_t s[] = {1000, 2000}, o[] = {999999, 7}, d[] = {12345, -7};
  salary.data.append(reinterpret_cast<const uint8_t*>(s), 16);
  bonus.data.append(reinterpret_cast<const uint8_t*>(o), 16);
  dec.data.append(reinterpret_cast<const uint8_t*>(d), 16);
  note.data.append(reinterpret_cast<const uint8_t*>("ab\xC3\xA9"), 4);
  note.offsets.emplace(Buffer<uint32_t>{0, 2, 4});
  note.validity.emplace(ByteBuffer{0, 1});
  for (Column* c : {&salary, &bonus, &note, &dec}) c->len = 2;
  b.columns.push_back(std::move(salary));
  b.columns.push_back(std::move(bonus));
  b.columns.push_back(std::move(note));
  b.columns.push_back(std::move(dec));
  Frame f = empty_frame();
  if (!add_block(f, std::move(b)).ok()) __builtin_trap();
  return f;
}

}  // namespace sorvan::fuzz
