// Client-side filtering, sorting and paging for lists that the API answers whole.

export type SortDir = 'asc' | 'desc';

export interface SortState {
  key: string;
  dir: SortDir;
}

// A column of a <DataTable>: `sort` makes its header sortable by that value.
export interface Column<T> {
  key: string;
  label: string;
  sort?: (row: T) => string | number;
  class?: string;
  cellClass?: string;
}

export function compareBy<T>(key: (row: T) => string | number, dir: SortDir): (a: T, b: T) => number {
  const sign = dir === 'asc' ? 1 : -1;
  return (a, b) => {
    const x = key(a);
    const y = key(b);
    if (typeof x === 'number' && typeof y === 'number') return (x - y) * sign;
    return String(x).localeCompare(String(y)) * sign;
  };
}

// sortRows orders a copy of rows by the column that sort names.
export function sortRows<T>(rows: readonly T[], columns: readonly Column<T>[], sort: SortState): T[] {
  const by = columns.find((c) => c.key === sort.key)?.sort;
  const out = [...rows];
  return by ? out.sort(compareBy(by, sort.dir)) : out;
}

export function pageOf<T>(rows: T[], page: number, size: number): T[] {
  const start = (page - 1) * size;
  return rows.slice(start, start + size);
}

export function clampPage(page: number, total: number, size: number): number {
  const last = Math.max(1, Math.ceil(total / size));
  return Math.min(Math.max(1, page), last);
}
