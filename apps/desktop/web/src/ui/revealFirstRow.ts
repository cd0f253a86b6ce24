// Brings a table's first row into view with its head row above it: a page of rows loaded in
// place of the one shown then begins where the person looks, instead of the view staying at the
// offset the end of the page before had, over what follows the table.
export function revealFirstRow(table: HTMLTableElement | null): void {
  table?.tHead?.scrollIntoView({ block: 'nearest' });
  table?.tBodies[0]?.rows[0]?.scrollIntoView({ block: 'nearest' });
}
