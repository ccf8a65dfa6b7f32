// List index: keys in one doubly linked list of elements, searched from the
// head with wildcard units. Elements and leaves come from two offset stacks
// inside the block, laid out like those of an area.
#include <cstring>
#include "fi/fiint.h"
#include "fi/fiout.h"

using fi::Base;
using fi::Leaf;

namespace {

// Element of the list (12 bytes).
struct Elem {
  uint32_t leaf;   // its leaf
  uint32_t prev;   // previous element (0 = head)
  uint32_t next;   // next element (0 = last)
};
static_assert(sizeof(Elem) == fi::ELEM_SIZE, "element is 12 bytes");

constexpr uint32_t ELEM_STACK = sizeof(FiList);

uint32_t leafStackOf(uint32_t n) { return ELEM_STACK + FiStackSize(n, fi::ELEM_SIZE); }

char* listBase(const FiList* l) {
  return reinterpret_cast<char*>(reinterpret_cast<intptr_t>(l) + l->baseRef);
}

}  // namespace

size_t FiListSize(int nKeys) {
  if (nKeys < 0) return 0;
  uint64_t n = static_cast<uint32_t>(nKeys);
  return 160 + uint64_t{fi::RoundUp16(uint64_t{fi::RoundUp16(4 * n + 4)} + 12 * n)} +
         fi::RoundUp16(4 * n + 4) + 48 * n;
}

int FiListInit(void* block, void* base, int nKeys, int keyLen, ORV_UTF16 wildcard, ORV_UTF16 pad,
               FiList** outList) {
  if (block == nullptr || (reinterpret_cast<uintptr_t>(block) & 15) != 0 || nKeys < 1 ||
      keyLen < 1 || FiListSize(nKeys) > UINT32_MAX)
    return FI_BAD_ARG;
  FiList* l = static_cast<FiList*>(block);
  uint32_t n = static_cast<uint32_t>(nKeys);
  l->nKeys = 0;
  l->keyLen = static_cast<uint32_t>(keyLen);
  l->wildcard = wildcard;
  l->pad = pad;
  l->head = 0;
  l->baseRef = reinterpret_cast<intptr_t>(base) - reinterpret_cast<intptr_t>(block);
  l->elemTop = FiStackInit(block, ELEM_STACK, n, fi::ELEM_SIZE, nullptr);
  l->leafTop = FiStackInit(block, leafStackOf(n), n, fi::LEAF_SIZE, nullptr);
  Base b(block);
  for (uint32_t i = 0; i < n; ++i) {
    std::memset(b.at<Elem>(FiStackRecords(ELEM_STACK, n) + i * fi::ELEM_SIZE), 0, sizeof(Elem));
    std::memset(b.at<Leaf>(FiStackRecords(leafStackOf(n), n) + i * fi::LEAF_SIZE), 0, sizeof(Leaf));
  }
  if (outList) *outList = l;
  return FI_O_K;
}

int FiListInsert(FiList* l, const ORV_UTF16* key, const void* record, uint32_t* outLeaf) {
  if (l == nullptr || key == nullptr || outLeaf == nullptr) return FI_BAD_ARG;
  uintptr_t base = reinterpret_cast<uintptr_t>(listBase(l));
  uintptr_t k = reinterpret_cast<uintptr_t>(key), r = reinterpret_cast<uintptr_t>(record);
  if (k < base || k - base > UINT32_MAX || r < base || r - base > UINT32_MAX) return FI_BAD_ARG;
  Base b(l);
  uint32_t e = fi::StackTake(b, &l->elemTop);
  if (e == 0) return FI_NO_SPACE;
  uint32_t lf = fi::StackTake(b, &l->leafTop);
  if (lf == 0) {
    fi::StackGive(b, &l->elemTop, e);
    return FI_NO_SPACE;
  }
  Leaf* leaf = b.at<Leaf>(lf);
  std::memset(leaf, 0, sizeof *leaf);
  leaf->mark = FI_LEAF_MARK;
  leaf->parent = e;
  leaf->keyOfs = static_cast<uint32_t>(k - base);
  leaf->recOfs = static_cast<uint32_t>(r - base);
  Elem* el = b.at<Elem>(e);
  *el = Elem{lf, 0, l->head};
  if (l->head) b.at<Elem>(l->head)->prev = e;
  l->head = e;
  l->nKeys++;
  *outLeaf = lf;
  return FI_O_K;
}

int FiListRemove(FiList* l, uint32_t leafOfs) {
  if (l == nullptr) return FI_BAD_ARG;
  if (l->nKeys == 0) return 1;  // the list is empty
  Base b(l);
  // A leaf of this list: within the block's leaf records, marked, and named by
  // its element. The leaf stack's records lie above the element stack.
  if (leafOfs < ELEM_STACK || (leafOfs & 15) != 0 || b.at<Leaf>(leafOfs)->mark != FI_LEAF_MARK)
    return FI_NOT_FOUND;
  uint32_t e = b.at<Leaf>(leafOfs)->parent;
  if (e < ELEM_STACK || b.at<Elem>(e)->leaf != leafOfs) return FI_NOT_FOUND;
  Elem* el = b.at<Elem>(e);
  if (el->prev) b.at<Elem>(el->prev)->next = el->next;
  else l->head = el->next;
  if (el->next) b.at<Elem>(el->next)->prev = el->prev;
  std::memset(el, 0, sizeof *el);
  std::memset(b.at<Leaf>(leafOfs), 0, sizeof(Leaf));
  fi::StackGive(b, &l->leafTop, leafOfs);
  fi::StackGive(b, &l->elemTop, e);
  l->nKeys--;
  return FI_O_K;
}

int FiListFind(FiList* l, const ORV_UTF16* key, uint32_t* outLeaf) {
  if (l == nullptr || key == nullptr || outLeaf == nullptr) return FI_BAD_ARG;
  Base b(l);
  const char* base = listBase(l);
  const ORV_UTF16 w = l->wildcard;
  for (uint32_t e = l->head; e != 0; e = b.at<Elem>(e)->next) {
    uint32_t lf = b.at<Elem>(e)->leaf;
    const ORV_UTF16* s = reinterpret_cast<const ORV_UTF16*>(base + b.at<Leaf>(lf)->keyOfs);
    uint32_t i = 0;
    while (i < l->keyLen && (s[i] == key[i] || s[i] == w || key[i] == w)) ++i;
    if (i == l->keyLen) {
      *outLeaf = lf;
      return FI_O_K;
    }
  }
  *outLeaf = 0;
  return FI_NOT_FOUND;
}

int FiListDump(FiList* l, FILE* stream) {
  if (l == nullptr || stream == nullptr) return FI_BAD_ARG;
  // The count goes to standard output, the keys to the stream: the dump has
  // always been read that way.
  printfU16(cU("PTL: %d keys.\n"), static_cast<int>(l->nKeys));
  Base b(l);
  const char* base = listBase(l);
  int i = 0;
  for (uint32_t e = l->head; e != 0; e = b.at<Elem>(e)->next, ++i) {
    const ORV_UTF16* s =
        reinterpret_cast<const ORV_UTF16*>(base + b.at<Leaf>(b.at<Elem>(e)->leaf)->keyOfs);
    fprintfU16(stream, cU("#%3d  "), i);
    for (uint32_t u = 0; u < l->keyLen; ++u) fi::PutUnitPrintable(stream, s[u]);
    fputsU16(cU("\n"), stream);
  }
  return FI_O_K;
}

uint32_t FiListLeafValue(const FiList* l, uint32_t leaf) {
  return Base(const_cast<FiList*>(l)).at<Leaf>(leaf)->recOfs;
}
