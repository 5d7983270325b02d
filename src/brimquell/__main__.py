from brimquell.cli import main

raise SystemExit(main())
