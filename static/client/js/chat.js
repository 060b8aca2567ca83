// Chat panel and fleet list.
