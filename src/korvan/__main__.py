import sys

from korvan.cli import main

sys.exit(main())
