select
    s.station_id,
    s.station_name,
    cast(t.started_at as date) as trip_date,
    count(*) as departures,
    avg(t.duration_minutes) as avg_duration_minutes
from {{ ref('stg_trips') }} as t
join {{ ref('stg_stations') }} as s on s.station_id = t.start_station_id
group by 1, 2, 3
